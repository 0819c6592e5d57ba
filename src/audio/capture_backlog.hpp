// The buffers a capture source has received and its reader has not taken yet,
// bounded by audio time. A stalled reader loses the oldest audio rather than
// growing memory without limit, and the loss is logged once per episode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace audio {

class CaptureBacklog {
 public:
  // `bytesPerSecond` of the source's format turns bytes into audio time. The default
  // limit holds what a sound server keeps for a reader that was stopped (PulseAudio:
  // 4 MB a stream, 47 s of a 44.1 kHz microphone), which all arrives at once when it
  // continues.
  CaptureBacklog(std::string device, std::size_t bytesPerSecond,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Appends a buffer, dropping the oldest while more than `limit` of audio is queued
  // (the newest buffer always stays).
  void push(std::vector<uint8_t> buf);
  // The oldest buffer, or nothing. Taking the last one ends a drop episode: the
  // reader has caught up, and the audio lost meanwhile is logged.
  std::optional<std::vector<uint8_t>> take();
  bool empty() const { return buffers_.empty(); }
  std::size_t queuedBytes() const { return queuedBytes_; }
  // Logs a drop episode that is still open (the source is closing).
  void finish();

 private:
  void endEpisode();

  std::string device_;
  std::size_t bytesPerSecond_;
  std::size_t limitBytes_;
  std::deque<std::vector<uint8_t>> buffers_;
  std::size_t queuedBytes_ = 0;
  std::size_t droppedBytes_ = 0;  // in the current episode
};

}  // namespace audio
