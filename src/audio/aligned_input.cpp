#include "audio/aligned_input.hpp"

#include <algorithm>

namespace audio {

namespace {

constexpr std::size_t kFrameSamples = kChunkBytes / 2;
constexpr auto kSample = std::chrono::duration_cast<CaptureClock::duration>(std::chrono::seconds(1)) /
                         kSessionSampleRate;

}  // namespace

void AlignedInput::add(std::span<const uint8_t> pcm, CaptureTime captured) {
  if (empty()) {
    pending_.clear();
    read_ = 0;
    head_ = captured;
  }
  pending_.insert(pending_.end(), pcm.begin(), pcm.end());
}

// Samples from `at` to where the pending audio starts (0 when it starts earlier).
std::size_t AlignedInput::offsetSamples(CaptureTime at) const {
  if (head_ <= at) return 0;
  return static_cast<std::size_t>((head_ - at + kSample / 2) / kSample);
}

bool AlignedInput::covers(CaptureTime at) const {
  return !empty() && offsetSamples(at) + pendingBytes() / 2 >= kFrameSamples;
}

AlignedInput::Frame AlignedInput::take(CaptureTime at) {
  Frame f{Chunk(kChunkBytes, 0)};
  if (empty()) return f;
  auto skip = offsetSamples(at);
  if (skip >= kFrameSamples) return f;
  auto n = std::min(kFrameSamples - skip, pendingBytes() / 2);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(read_), 2 * n, f.pcm.begin() + 2 * skip);
  read_ += 2 * n;
  head_ = std::max(head_, at) + static_cast<long>(n) * kSample;
  f.heard = n > 0;
  // Taken audio is dropped in large steps, so a long backlog is not moved per frame.
  if (read_ >= pending_.size() / 2 && read_ >= 64 * kChunkBytes) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  return f;
}

}  // namespace audio
