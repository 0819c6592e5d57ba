/*
 * Queues buffers by byte count: push trims from the front, and the bytes lost add up until take
 * empties the queue or finish is called, when endEpisode logs and resets them.
 */
#include "audio/capture_backlog.hpp"

#include "logging/logger.hpp"

namespace audio {

// A rate of 0 becomes 1, so endEpisode can divide by it. At 32000 bytes per second, 500 ms gives
// 16000 bytes.
CaptureBacklog::CaptureBacklog(std::string device, std::size_t bytesPerSecond, std::chrono::milliseconds limit)
    : device_(std::move(device)),
      bytesPerSecond_(bytesPerSecond > 0 ? bytesPerSecond : 1),
      limitBytes_(static_cast<std::size_t>(limit.count()) * bytesPerSecond_ / 1000) {}

void CaptureBacklog::push(std::vector<uint8_t> buf) {
  queuedBytes_ += buf.size();
  buffers_.push_back(std::move(buf));
  while (queuedBytes_ > limitBytes_ && buffers_.size() > 1) {
    queuedBytes_ -= buffers_.front().size();
    droppedBytes_ += buffers_.front().size();
    buffers_.pop_front();
  }
}

std::optional<std::vector<uint8_t>> CaptureBacklog::take() {
  if (buffers_.empty()) return std::nullopt;
  auto buf = std::move(buffers_.front());
  buffers_.pop_front();
  queuedBytes_ -= buf.size();
  if (buffers_.empty()) endEpisode();
  return buf;
}

void CaptureBacklog::finish() { endEpisode(); }

void CaptureBacklog::endEpisode() {
  // Zero means no open episode, so finish after a drained queue does not log the same loss twice.
  if (droppedBytes_ == 0) return;
  logging::Component("audio").warn(
      "capture backlog dropped",
      {{"device", device_},
       {"dropped_ms", static_cast<int64_t>(droppedBytes_ * 1000 / bytesPerSecond_)},
       {"dropped_bytes", droppedBytes_},
       {"limit_ms", static_cast<int64_t>(limitBytes_ * 1000 / bytesPerSecond_)}});
  droppedBytes_ = 0;
}

}  // namespace audio
