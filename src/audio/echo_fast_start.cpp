// Sample-by-sample NLMS with a high step. Speech is strongly coloured, which
// slows plain NLMS down; adapting on pre-emphasised signals whitens it enough to
// converge in a few hundred milliseconds. The filter is linear, so filtering the
// pre-emphasised reference gives the pre-emphasised echo, and de-emphasising the
// residual gives the residual of the microphone as captured.
#include "audio/echo_fast_start.hpp"

#include <algorithm>
#include <cstdlib>

namespace audio {

namespace {

constexpr float kEmphasis = 0.9f;
constexpr float kStep = 0.5f;
// Regularises the normalisation so silence does not blow the step up.
constexpr float kFloorPower = EchoFastStart::kTaps * 30.0f * 30.0f;
// The microphone peaking above half the loudest reference the taps hold is someone
// speaking near it, not the speakers' echo: adaptation stops for 100 ms. An echo
// louder than that only keeps the filter from learning, and the long one takes over.
constexpr float kDoubleTalkRatio = 0.5f;
constexpr int kDoubleTalkHoldSamples = 1600;
constexpr int kCheckSamples = 160;

}  // namespace

EchoFastStart::EchoFastStart() : weights_(kTaps, 0.0f) {}

void EchoFastStart::reset() {
  std::fill(weights_.begin(), weights_.end(), 0.0f);
  lastMic_ = lastOut_ = 0;
  doubleTalkHold_ = 0;
}

void EchoFastStart::process(std::span<const int16_t> mic, std::span<const int16_t> ref, std::span<float> out) {
  const std::size_t n = mic.size();
  whiteRef_.resize(ref.size());
  whiteRef_[0] = 0;
  for (std::size_t j = 1; j < ref.size(); ++j) whiteRef_[j] = float(ref[j]) - kEmphasis * float(ref[j - 1]);
  float norm = 0;
  for (int k = 0; k < kTaps; ++k) norm += whiteRef_[k] * whiteRef_[k];
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckSamples == 0) {
      std::size_t end = std::min(n, i + kCheckSamples);
      int micPeak = 0, refPeak = 0;
      for (std::size_t j = i; j < end; ++j) micPeak = std::max(micPeak, std::abs(int{mic[j]}));
      for (std::size_t j = i; j < end + kTaps; ++j) refPeak = std::max(refPeak, std::abs(int{ref[j]}));
      if (micPeak > kDoubleTalkRatio * refPeak) doubleTalkHold_ = kDoubleTalkHoldSamples;
    }
    // x[k] is the reference k samples before the newest one this sample sees.
    const float* x = whiteRef_.data() + i + kTaps;
    float newest = x[0], oldest = x[-kTaps];
    norm += newest * newest - oldest * oldest;
    float predicted = 0;
    for (int k = 0; k < kTaps; ++k) predicted += weights_[k] * x[-k];
    float micWhite = float(mic[i]) - kEmphasis * lastMic_;
    lastMic_ = mic[i];
    float error = micWhite - predicted;
    if (doubleTalkHold_ > 0) {
      --doubleTalkHold_;
    } else {
      float g = kStep * error / (std::max(norm, 0.0f) + kFloorPower);
      for (int k = 0; k < kTaps; ++k) weights_[k] += g * x[-k];
    }
    lastOut_ = error + kEmphasis * lastOut_;
    out[i] = lastOut_;
  }
}

}  // namespace audio
