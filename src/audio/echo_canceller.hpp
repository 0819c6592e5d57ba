// Removes the system audio that the microphone picks up from the speakers, with the
// captured system audio as the reference: the streams are aligned by the estimated
// echo delay, then an adaptive filter (speexdsp, bridged by a short fast-learning
// one while it converges) cancels the echo and its preprocessor suppresses what remains.
#pragma once

#include <memory>
#include <span>

#include "audio/echo_delay.hpp"
#include "audio/echo_fast_start.hpp"
#include "audio/pcm.hpp"
#include "core/error.hpp"

namespace audio {

// How a tick's frames sit in time: a frame is older than the tick by what is still
// pending behind it (nothing when both inputs come in step, as the mixer hands them
// over), and an input that delivered nothing gives silence that stands for no real time.
struct EchoFrameTiming {
  int micBacklog = 0, systemBacklog = 0;  // samples still pending after the frame
  bool micArrived = true, systemArrived = true;
};

class EchoCanceller {
 public:
  struct Options {
    int filterSamples = 2048;  // echo path the filter models from the aligned delay on (128 ms)
    bool fastStart = true;     // bridge the long filter's first seconds with the short one
  };
  // How late the microphone comes out while reducing: two frames, so the streams
  // are complete up to there whichever arrived late, plus the suppressor's 10 ms frame.
  static constexpr int kLatencySamples = 2 * kSessionSampleRate / 10 + kSessionSampleRate / 100;
  using FrameTiming = EchoFrameTiming;

  EchoCanceller();
  explicit EchoCanceller(Options opts);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One 100 ms tick: the microphone frame and the system frame taken together.
  // Reducing, the result is the microphone kLatencySamples later with the echo
  // removed; otherwise it is the frame as given, and only the echo delay is tracked.
  // An error leaves the canceller unusable; the caller mixes the microphone as captured.
  core::Result<Chunk> process(std::span<const uint8_t> mic, std::span<const uint8_t> system, bool reduce,
                              FrameTiming timing = {});

  // Whether the microphone was found to hear the system audio.
  bool hearsEcho() const { return delay_.heard(); }
  // The echo delay the streams are aligned by, in samples; -1 before one is found.
  int alignedDelay() const { return aligned_ ? *aligned_ : -1; }

 private:
  struct Filter;
  core::Result<Chunk> cancel(std::span<const int16_t> mic, std::span<const int16_t> ref,
                             std::span<const int16_t> fastRef, std::span<const int16_t> asCaptured);
  void blendFastStart(std::span<const float> early, std::span<int16_t> out);
  void restartFastStart();
  void updateAlignment();

  Options opts_;
  EchoDelayEstimator delay_;
  std::optional<int> aligned_;        // samples
  std::optional<int> candidate_;      // a new delay waiting for a second estimate to agree
  // Both inputs laid on the mixer's time line (the newest tick last), each frame at
  // the time it was captured, so a late frame does not shift its stream.
  std::vector<int16_t> micLine_, systemLine_;
  std::ptrdiff_t micNext_ = 0, systemNext_ = 0;  // where each line's last frame ended
  int silentTicks_ = 0;  // frames of silence still owed after reducing starts
  bool reducing_ = false;
  std::unique_ptr<Filter> filter_;      // made on first use
  EchoFastStart fastStart_;
  bool fastRunning_;      // until the long filter has stayed ahead of it
  float fastWeight_ = 0;  // the fast start's share of the result
  double fastPower_ = 0, longPower_ = 0;  // smoothed power per 10 ms of each filter's result
  int longAheadSteps_ = 0;               // 10 ms steps the long filter has been ahead
};

}  // namespace audio
