// Echo cancellation over speexdsp: the multi-delay block filter with the
// preprocessor's residual-echo suppression, fed 10 ms frames of the microphone and
// of the system history at the estimated delay. speexdsp's filter takes seconds to
// learn the room; until it leaves less echo than the short fast-start filter
// running beside it, the suppressor is given the fast start's result instead.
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
static_assert(EchoCanceller::kLatencySamples == 2 * kFrameSamples + kSuppressorDelay);
// The echo's direct path is placed this far into the filter, so an estimate that is
// a few milliseconds late still leaves it inside.
constexpr int kLeadSamples = 480;
// The room's reverberation the filter must keep room for after the direct path.
constexpr int kTailSamples = 800;
// Two estimates agreeing within this are the same delay.
constexpr int kSameDelaySamples = 64;
// An envelope correlation this strong is the echo beyond doubt (two voices stay far below).
constexpr double kUnmistakable = 0.85;
// The time line reaches back far enough for the longest echo delay searched.
constexpr std::ptrdiff_t kLineSamples = EchoCanceller::kLatencySamples +
                                        EchoDelayEstimator::kMaxLagBlocks * EchoDelayEstimator::kBlockSamples +
                                        kFrameSamples + EchoFastStart::kTaps;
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
EchoCanceller::EchoCanceller(Options opts) : opts_(opts), fastRunning_(opts.fastStart) {}
EchoCanceller::~EchoCanceller() = default;

namespace {

// Writes a frame where it belongs on a time line whose end is the current tick:
// as old as the samples still pending behind it (none when the caller hands both
// inputs over in step, as the mixer does by capture time). A frame older than the
// slot taken this tick would never be taken, so it goes where the stream's previous
// frame ended instead, at the earliest on the slot.
void place(std::vector<int16_t>& line, std::ptrdiff_t& next, std::span<const int16_t> frame, int backlog,
           bool arrived, std::ptrdiff_t slot) {
  if (!arrived) return;
  auto at = static_cast<std::ptrdiff_t>(line.size() - frame.size()) - backlog;
  if (at < slot) at = std::max(slot, next);
  std::copy(frame.begin(), frame.end(), line.begin() + at);
  next = at + static_cast<std::ptrdiff_t>(frame.size());
}

}  // namespace

core::Result<Chunk> EchoCanceller::process(std::span<const uint8_t> mic, std::span<const uint8_t> system,
                                           bool reduce, FrameTiming timing) {
  if (mic.size() != kChunkBytes || system.size() != kChunkBytes)
    return core::fail(fmt::format("echo canceller expects {}-byte frames, got {} and {}", kChunkBytes, mic.size(),
                                  system.size()));
  auto micSamples = samplesOf(mic), sysSamples = samplesOf(system);
  if (micLine_.empty()) micLine_.assign(kLineSamples, 0), systemLine_.assign(kLineSamples, 0);
  for (auto* line : {&micLine_, &systemLine_}) {
    line->erase(line->begin(), line->begin() + kFrameSamples);
    line->resize(kLineSamples, 0);
  }
  micNext_ -= kFrameSamples;
  systemNext_ -= kFrameSamples;
  // The slot two frames before the newest is complete on both lines (a frame that
  // came a tick late has filled it): it is what is compared and cancelled.
  const std::ptrdiff_t slot = kLineSamples - kLatencySamples - kFrameSamples + kSuppressorDelay;
  place(micLine_, micNext_, micSamples, timing.micBacklog, timing.micArrived, slot);
  place(systemLine_, systemNext_, sysSamples, timing.systemBacklog, timing.systemArrived, slot);

  std::span<const int16_t> held(micLine_.data() + slot, kFrameSamples);
  delay_.feed(held, std::span<const int16_t>(systemLine_.data() + slot, kFrameSamples));
  updateAlignment();
  if (!reduce) {
    reducing_ = false;
    return Chunk(mic.begin(), mic.end());
  }
  if (!reducing_) {
    reducing_ = true;
    silentTicks_ = kLatencySamples / kFrameSamples;  // the audio up to here has been mixed already
  }
  if (silentTicks_ > 0) {
    --silentTicks_;
    return Chunk(kChunkBytes, 0);
  }
  // The filter takes the slot as it is; the microphone passed as it is comes from
  // the suppressor's frame earlier, so both paths have the same latency.
  std::span<const int16_t> asCaptured(micLine_.data() + slot - kSuppressorDelay, kFrameSamples);
  if (!aligned_) return bytesOf(asCaptured);
  // The echo in the slot came from the system audio `aligned_` samples before it,
  // fed the filter's lead earlier so a late estimate still leaves it inside.
  auto start = std::clamp<std::ptrdiff_t>(slot - *aligned_ + kLeadSamples, 0, kLineSamples - kFrameSamples);
  std::span<const int16_t> ref(systemLine_.data() + start, kFrameSamples);
  // Nothing played, or nothing heard: the microphone as it is (also when the system
  // capture stopped while the speakers go on).
  if (silent(ref) || silent(held)) return bytesOf(asCaptured);
  auto fastStart = std::max<std::ptrdiff_t>(slot - *aligned_ + EchoFastStart::kLeadSamples - EchoFastStart::kTaps, 0);
  std::span<const int16_t> fastRef(systemLine_.data() + fastStart, kFrameSamples + EchoFastStart::kTaps);
  return cancel(held, ref, fastRef, asCaptured);
}

// An estimate aligns the streams when it is unmistakable or once a second one agrees
// with it. Later ones move
// the alignment only when the echo has left what the filter covers (drift, or a
// stream that skipped), since realigning throws the filter's learning away.
void EchoCanceller::updateAlignment() {
  auto found = delay_.take();
  if (!found) return;
  if (aligned_) {
    int moved = *found - *aligned_;
    if (moved >= -kLeadSamples * 3 / 4 && moved <= opts_.filterSamples - kLeadSamples - kTailSamples) {
      candidate_.reset();
      return;
    }
  }
  bool confirmed = (!aligned_ && delay_.lastCorrelation() >= kUnmistakable) ||
                   (candidate_ && std::abs(*found - *candidate_) <= kSameDelaySamples);
  candidate_ = found;
  if (!confirmed) return;
  logging::Component("audio").info("echo path found", {{"delay_ms", *found / 16.0},
                                                        {"correlation", delay_.lastCorrelation()}});
  aligned_ = found;
  candidate_.reset();
  restartFastStart();
}

void EchoCanceller::restartFastStart() {
  fastStart_.reset();
  fastRunning_ = opts_.fastStart;
  fastWeight_ = 0;
  fastPower_ = longPower_ = 0;
  longAheadSteps_ = 0;
}

core::Result<Chunk> EchoCanceller::cancel(std::span<const int16_t> mic, std::span<const int16_t> ref,
                                          std::span<const int16_t> fastRef, std::span<const int16_t> asCaptured) {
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
  std::vector<float> early;
  if (fastRunning_) {
    early.resize(mic.size());
    fastStart_.process(mic, fastRef, early);
  }
  for (std::size_t i = 0; i < mic.size(); i += kStepSamples) {
    speex_echo_cancellation(filter_->echo, mic.data() + i, ref.data() + i, out.data() + i);
    if (fastRunning_)
      blendFastStart(std::span(early).subspan(i, kStepSamples), std::span(out).subspan(i, kStepSamples));
    speex_preprocess_run(filter_->pre, out.data() + i);
  }
  // A filter that diverged adds energy instead of removing it: start it afresh and
  // keep this frame as captured (which `out` lines up with, the suppressor's step late).
  if (energy(out) > 4 * energy(asCaptured) + 1e6) {
    logging::Component("audio").warn("echo filter diverged; restarting it");
    speex_echo_state_reset(filter_->echo);
    restartFastStart();
    return bytesOf(asCaptured);
  }
  return bytesOf(out);
}

// Whichever filter leaves less echo lately is what goes on, crossfaded; once the
// long filter has stayed ahead for a while, the fast start fades out and stops.
void EchoCanceller::blendFastStart(std::span<const float> early, std::span<int16_t> out) {
  double fastPower = 0, longPower = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    fastPower += double(early[i]) * early[i];
    longPower += double(out[i]) * out[i];
  }
  constexpr double kSmoothing = 0.05;  // per 10 ms: about the last 200 ms
  fastPower_ += (fastPower - fastPower_) * kSmoothing;
  longPower_ += (longPower - longPower_) * kSmoothing;
  longAheadSteps_ = longPower_ < fastPower_ ? longAheadSteps_ + 1 : 0;
  constexpr int kAheadLongEnough = 50;  // 0.5 s
  constexpr float kFadePerStep = 0.1f;   // 0.1 s
  bool fastWanted = longAheadSteps_ == 0;
  fastWeight_ = std::clamp(fastWeight_ + (fastWanted ? kFadePerStep : -kFadePerStep), 0.0f, 1.0f);
  if (longAheadSteps_ >= kAheadLongEnough) fastRunning_ = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    double blended = fastWeight_ * early[i] + (1 - fastWeight_) * out[i];
    out[i] = static_cast<int16_t>(std::clamp(std::lround(blended), -32768L, 32767L));
  }
}

}  // namespace audio
