// Removes the system audio that the microphone picks up from the speakers, with the
// captured system audio as the reference: the streams are aligned by the estimated
// echo delay, then an adaptive filter (speexdsp) cancels the echo and its
// preprocessor suppresses what remains.
#pragma once

#include <memory>
#include <span>

#include "audio/echo_delay.hpp"
#include "audio/pcm.hpp"
#include "core/error.hpp"

namespace audio {

class EchoCanceller {
 public:
  struct Options {
    int filterSamples = 1280;  // echo tail the filter models past the aligned delay (80 ms)
  };
  // How late the microphone comes out while reducing: a frame of look-ahead for a
  // system stream that lags the microphone's, plus the suppressor's 10 ms frame.
  static constexpr int kLatencySamples = kSessionSampleRate / 10 + kSessionSampleRate / 100;

  EchoCanceller();
  explicit EchoCanceller(Options opts);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One 100 ms tick: the microphone frame and the system frame taken together.
  // Reducing, the result is the microphone kLatencySamples later with the echo
  // removed; otherwise it is
  // the frame as given, and only the echo delay is tracked. An error leaves the
  // canceller unusable; the caller mixes the microphone as captured.
  core::Result<Chunk> process(std::span<const uint8_t> mic, std::span<const uint8_t> system, bool reduce);

  // Whether the microphone was found to hear the system audio.
  bool hearsEcho() const { return delay_.heard(); }
  // The echo delay the streams are aligned by, in samples; -1 before one is found.
  int alignedDelay() const { return aligned_ ? *aligned_ : -1; }

 private:
  struct Filter;
  core::Result<Chunk> cancel(std::span<const int16_t> mic, std::span<const int16_t> ref,
                             std::span<const int16_t> asCaptured);
  void updateAlignment();

  Options opts_;
  EchoDelayEstimator delay_;
  std::optional<int> aligned_;        // samples
  std::vector<int16_t> systemHistory_;  // the latest system samples, newest last
  std::vector<int16_t> micHistory_;     // the latest microphone samples; empty when not reducing
  std::unique_ptr<Filter> filter_;      // made on first use
};

}  // namespace audio
