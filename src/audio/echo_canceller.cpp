// Echo cancellation over speexdsp: the multi-delay block filter with the
// preprocessor's residual-echo suppression, fed 10 ms frames of the microphone and
// of the system history at the estimated delay.
#include "audio/echo_canceller.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstdlib>

#include "logging/logger.hpp"

namespace audio {

namespace {

constexpr int kFrameSamples = static_cast<int>(kChunkBytes / 2);
constexpr int kStepSamples = 160;  // the filter's 10 ms frame
// The suppressor's overlap-add returns each frame one step late.
constexpr int kSuppressorDelay = kStepSamples;
static_assert(EchoCanceller::kLatencySamples == kFrameSamples + kSuppressorDelay);
// The echo's direct path is placed this far into the filter, so an estimate that is
// a few milliseconds late still leaves it inside.
constexpr int kLeadSamples = 320;
// A new estimate moves the alignment only when it differs by more than this: smaller
// drifts are followed by the filter itself.
constexpr int kRealignSamples = 128;
constexpr std::size_t kHistorySamples =
    2 * kFrameSamples + EchoDelayEstimator::kMaxLagBlocks * EchoDelayEstimator::kBlockSamples + kLeadSamples;
// Below this peak a frame carries nothing that can echo.
constexpr int kSilentPeak = 32;

std::vector<int16_t> samplesOf(std::span<const uint8_t> pcm) {
  std::vector<int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sampleAt(pcm, i);
  return out;
}

Chunk bytesOf(std::span<const int16_t> samples) {
  Chunk out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) putSample(out, i, samples[i]);
  return out;
}

bool silent(std::span<const int16_t> s) {
  return std::all_of(s.begin(), s.end(), [](int16_t v) { return std::abs(int{v}) < kSilentPeak; });
}

double energy(std::span<const int16_t> s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return sum;
}

}  // namespace

struct EchoCanceller::Filter {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  ~Filter() {
    if (pre) speex_preprocess_state_destroy(pre);
    if (echo) speex_echo_state_destroy(echo);
  }
};

EchoCanceller::EchoCanceller() : EchoCanceller(Options{}) {}
EchoCanceller::EchoCanceller(Options opts) : opts_(opts) {}
EchoCanceller::~EchoCanceller() = default;

core::Result<Chunk> EchoCanceller::process(std::span<const uint8_t> mic, std::span<const uint8_t> system,
                                           bool reduce) {
  if (mic.size() != kChunkBytes || system.size() != kChunkBytes)
    return core::fail(fmt::format("echo canceller expects {}-byte frames, got {} and {}", kChunkBytes, mic.size(),
                                  system.size()));
  auto micSamples = samplesOf(mic), sysSamples = samplesOf(system);
  delay_.feed(micSamples, sysSamples);
  systemHistory_.insert(systemHistory_.end(), sysSamples.begin(), sysSamples.end());
  if (systemHistory_.size() > kHistorySamples)
    systemHistory_.erase(systemHistory_.begin(), systemHistory_.end() - kHistorySamples);
  updateAlignment();
  if (!reduce) {
    micHistory_.clear();
    return Chunk(mic.begin(), mic.end());
  }
  if (micHistory_.empty()) micHistory_.assign(kLatencySamples, 0);  // reducing starts with a gap
  micHistory_.insert(micHistory_.end(), micSamples.begin(), micSamples.end());
  micHistory_.erase(micHistory_.begin(), micHistory_.end() - kLatencySamples - kFrameSamples);
  // The filter takes the frame one tick old (its suppressor adds the rest of the
  // latency); the microphone passed as it is takes the frame kLatencySamples old.
  std::span<const int16_t> held(micHistory_.data() + kSuppressorDelay, kFrameSamples);
  std::span<const int16_t> asCaptured(micHistory_.data(), kFrameSamples);

  // The held frame ends one frame before the newest system sample; its echo came
  // from the system audio `aligned_` samples before it, less the filter's lead.
  if (!aligned_) return bytesOf(asCaptured);
  auto start = static_cast<std::ptrdiff_t>(systemHistory_.size()) - 2 * kFrameSamples - *aligned_ + kLeadSamples;
  start = std::clamp<std::ptrdiff_t>(start, 0, static_cast<std::ptrdiff_t>(systemHistory_.size()) - kFrameSamples);
  std::span<const int16_t> ref(systemHistory_.data() + start, kFrameSamples);
  // Nothing played, or nothing heard: the microphone as it is (also when the system
  // capture stopped while the speakers go on).
  if (silent(ref) || silent(held)) return bytesOf(asCaptured);
  return cancel(held, ref, asCaptured);
}

void EchoCanceller::updateAlignment() {
  auto found = delay_.take();
  if (!found) return;
  if (aligned_ && std::abs(*found - *aligned_) <= kRealignSamples) return;
  logging::Component("audio").info("echo path found", {{"delay_ms", *found / 16.0},
                                                        {"correlation", delay_.lastCorrelation()}});
  aligned_ = found;
}

core::Result<Chunk> EchoCanceller::cancel(std::span<const int16_t> mic, std::span<const int16_t> ref,
                                          std::span<const int16_t> asCaptured) {
  if (!filter_) {
    auto f = std::make_unique<Filter>();
    f->echo = speex_echo_state_init(kStepSamples, opts_.filterSamples);
    if (f->echo) f->pre = speex_preprocess_state_init(kStepSamples, kSessionSampleRate);
    if (!f->echo || !f->pre) return core::fail("echo canceller: speexdsp could not allocate its state");
    int rate = kSessionSampleRate, off = 0;
    speex_echo_ctl(f->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // The suppressor applies its spectral gains (the residual-echo ones too) only
    // with denoising on; its noise reduction is kept slight so the voice stays natural.
    int on = 1, slightNoiseDb = -3;
    speex_preprocess_ctl(f->pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(f->pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &slightNoiseDb);
    speex_preprocess_ctl(f->pre, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(f->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(f->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, f->echo);
    filter_ = std::move(f);
  }
  std::vector<int16_t> out(mic.size());
  for (std::size_t i = 0; i < mic.size(); i += kStepSamples) {
    speex_echo_cancellation(filter_->echo, mic.data() + i, ref.data() + i, out.data() + i);
    speex_preprocess_run(filter_->pre, out.data() + i);
  }
  // A filter that diverged adds energy instead of removing it: start it afresh and
  // keep this frame as captured.
  if (energy(out) > 2 * energy(mic) + 1e6) {
    logging::Component("audio").warn("echo filter diverged; restarting it");
    speex_echo_state_reset(filter_->echo);
    return bytesOf(asCaptured);
  }
  return bytesOf(out);
}

}  // namespace audio
