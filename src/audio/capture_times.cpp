#include "audio/capture_times.hpp"

namespace audio {

namespace {

using namespace std::chrono_literals;

// How far behind the clock a stream may run before it counts as behind: more than
// a reader's normal delay, less than what a listener notices.
constexpr auto kMaxLag = 1s;
// A stream behind the clock whose lag shrinks by more than this was still working
// off a backlog when the audio before arrived.
constexpr auto kCatchingUp = 100ms;
// A stream behind the clock whose lag has held this long is at real-time pace:
// the lag is audio lost.
constexpr auto kSteady = 500ms;
// Buffers further apart than this say nothing about the stream's pace: the reader
// itself was held up, and what arrives first is what waited for it.
constexpr auto kReaderHeldUp = 1s;

}  // namespace

void CaptureTimes::release(std::size_t n, CaptureClock::duration gap, std::vector<Placed>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto& h = held_.front();
    out.push_back({*next_ + (i == 0 ? gap : 0s), i == 0 ? gap : 0s});
    next_ = out.back().start + h.audio;
    heldAudio_ -= h.audio;
    held_.pop_front();
  }
}

std::vector<CaptureTimes::Placed> CaptureTimes::place(CaptureTime arrived, CaptureClock::duration audio) {
  std::vector<Placed> out;
  if (!next_) next_ = arrived - audio;
  auto lag = arrived - (*next_ + heldAudio_ + audio);
  auto sinceLast = arrived - lastArrival_;
  held_.push_back({arrived, audio, lag, sinceLast > kReaderHeldUp || audio > 2 * sinceLast});
  lastArrival_ = arrived;
  heldAudio_ += audio;
  if (lag <= kMaxLag) {
    release(held_.size(), 0s, out);
    // Never later than it arrived: a device clock running fast moves the stream back.
    if (lag < 0s) {
      out.back().start += lag;
      *next_ += lag;
    }
    return out;
  }
  std::size_t backlog = 0;
  while (backlog < held_.size() && held_[backlog].lag - lag > kCatchingUp) ++backlog;
  release(backlog, 0s, out);
  if (arrived - held_.front().arrived < kSteady) return out;
  // At real-time pace: the burst that ended the backlog belongs to it, and the
  // audio lost lies between it and the steady run.
  std::size_t burst = 0;
  while (burst < held_.size() && held_[burst].burst) ++burst;
  release(burst, 0s, out);
  release(held_.size(), lag, out);
  return out;
}

std::vector<CaptureTimes::Placed> CaptureTimes::flush() {
  std::vector<Placed> out;
  if (next_) release(held_.size(), 0s, out);
  return out;
}

}  // namespace audio
