// The catch-up buffer between the session recording and the speech-to-text
// client: the writer never waits on it, so a stalled stream costs transcript
// audio (oldest first, past three minutes) but never the recording.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "audio/pcm.hpp"
#include "core/context.hpp"

namespace audio {

// A chunk waiting for the speech side, with where it starts in the session's
// recording (ms of the call's time base).
struct PlacedChunk {
  Chunk pcm;
  double recordingMs = 0;
};

class PCMBacklog {
 public:
  // 1800 chunks of 100 ms: three minutes of audio.
  static constexpr std::size_t kDefaultCapacity = 1800;

  explicit PCMBacklog(std::size_t capacity = kDefaultCapacity) : max_(capacity ? capacity : 1) {}

  // Appends a copy; when full, drops the oldest chunk. True only for the first
  // drop of an overflow episode (a push that drops nothing ends the episode).
  bool push(std::span<const uint8_t> chunk, double recordingMs = 0);
  // The oldest chunk, waiting for one; empty once the context ends.
  std::optional<PlacedChunk> popWait(const core::Context& ctx);
  std::size_t size() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<PlacedChunk> chunks_;
  bool overflow_ = false;
};

}  // namespace audio
