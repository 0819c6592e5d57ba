/*
 * Converts positions in the audio sent to the speech client into positions in the recording.
 * handedOver builds spans in byte order, recordingMs searches them, and TurnOffsets places each
 * line with the result, holding a turn's start from its first partial to its commit.
 */
#include "app/line_timing.hpp"

#include <algorithm>
#include <cmath>

namespace app {

void SentAudioMap::handedOver(std::size_t bytes, double recordingMs) {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(bytes);
  if (!spans_.empty()) {
    auto& last = spans_.back();
    // At 16000 Hz a millisecond is 32 bytes, so 3200 bytes from 0 ms end at 100 ms: a chunk at
    // 100.3 joins the span, one at 250 starts another.
    if (std::abs(last.recordingMs + last.bytes / bytesPerMs_ - recordingMs) < 0.5) {
      last.bytes += n;
      handedBytes_ += n;
      return;
    }
  }
  spans_.push_back({handedBytes_, n, recordingMs});
  handedBytes_ += n;
}

int64_t SentAudioMap::recordingMs(int64_t audioMs) const {
  std::lock_guard lock(mu_);
  if (spans_.empty()) return 0;
  auto at = static_cast<int64_t>(std::llround(static_cast<double>(std::max<int64_t>(0, audioMs)) * bytesPerMs_));
  auto it = std::upper_bound(spans_.begin(), spans_.end(), at, [](int64_t b, const Span& s) { return b < s.fromByte; });
  const Span& span = it == spans_.begin() ? spans_.front() : *std::prev(it);
  // A position past the span's audio stays at its end instead of running into a gap.
  auto into = std::clamp<int64_t>(at - span.fromByte, 0, span.bytes);
  return static_cast<int64_t>(std::llround(span.recordingMs + into / bytesPerMs_));
}

int64_t TurnOffsets::place(const stt::TranscriptEvent& ev) {
  if (ev.WordStartMs >= 0) return map_.recordingMs(ev.WordStartMs);
  if (turnStart_) return *turnStart_;
  return map_.recordingMs(std::max<int64_t>(0, ev.SentEndMs));
}

int64_t TurnOffsets::partial(const stt::TranscriptEvent& ev) {
  auto at = place(ev);
  if (!turnStart_) turnStart_ = at;
  return at;
}

int64_t TurnOffsets::committed(const stt::TranscriptEvent& ev) {
  auto at = place(ev);
  turnStart_.reset();
  return at;
}

}  // namespace app
