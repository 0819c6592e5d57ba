// Where a transcript line is heard in the call's recording. The speech side lags
// the recording (the catch-up buffer keeps audio while the stream is down, and a
// reconnection sends it again), so positions reported in the audio handed to the
// speech client are mapped back through the chunks the feeder handed over, each
// tagged with its place in the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "stt/types.hpp"

namespace app {

class SentAudioMap {
 public:
  explicit SentAudioMap(int sampleRate) : bytesPerMs_(sampleRate * 2 / 1000.0) {}
  // The next chunk handed to the client: `bytes` long, starting at `recordingMs`.
  void handedOver(std::size_t bytes, double recordingMs);
  // The recording position (ms) of `audioMs` into the audio handed over.
  int64_t recordingMs(int64_t audioMs) const;

 private:
  // A stretch of handed-over audio that is continuous in the recording.
  struct Span {
    int64_t fromByte = 0, bytes = 0;
    double recordingMs = 0;
  };
  const double bytesPerMs_;
  mutable std::mutex mu_;
  std::vector<Span> spans_;
  int64_t handedBytes_ = 0;
};

// The offset of each line of one stream: where its first word starts when the
// service sends word timings; otherwise the end of the audio sent when the turn
// first showed (its first partial, or its commit when there was none).
class TurnOffsets {
 public:
  explicit TurnOffsets(const SentAudioMap& map) : map_(map) {}
  int64_t partial(const stt::TranscriptEvent& ev);
  int64_t committed(const stt::TranscriptEvent& ev);
  // A new connection: a turn in progress is heard again from its start.
  void restart() { turnStart_.reset(); }

 private:
  int64_t place(const stt::TranscriptEvent& ev);
  const SentAudioMap& map_;
  std::optional<int64_t> turnStart_;
};

}  // namespace app
