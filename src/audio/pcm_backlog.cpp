/*
 * Hands chunks with their recording times from a pushing thread to a popping one under one mutex;
 * both remove from the front, so order survives drops.
 */
#include "audio/pcm_backlog.hpp"

namespace audio {

bool PCMBacklog::push(std::span<const uint8_t> chunk, double recordingMs) {
  bool newOverflow = false;
  {
    std::lock_guard lock(mu_);
    chunks_.push_back({Chunk(chunk.begin(), chunk.end()), recordingMs});
    if (chunks_.size() > max_) {
      chunks_.pop_front();
      // With max_ at 2 and no pops, the third push returns true and the fourth false.
      newOverflow = !overflow_;
      overflow_ = true;
    } else {
      overflow_ = false;
    }
  }
  wake_.notify_one();
  return newOverflow;
}

std::optional<PlacedChunk> PCMBacklog::popWait(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.wait(lock, wake_, [&] { return !chunks_.empty(); })) return std::nullopt;
  PlacedChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

std::size_t PCMBacklog::size() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

}  // namespace audio
