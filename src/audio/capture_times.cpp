#include "audio/capture_times.hpp"

namespace audio {

namespace {

using namespace std::chrono_literals;

// How far behind the clock a stream may run before the difference counts as audio
// lost: more than a reader's normal delay, less than what a listener notices.
constexpr auto kMaxLag = 1s;
// Buffers further apart than this say nothing about the stream's pace: the reader
// itself was held up, and what arrives first is what waited for it.
constexpr auto kPaceWindow = 1s;

}  // namespace

CaptureTimes::Placed CaptureTimes::place(CaptureTime arrived, CaptureClock::duration audio) {
  Placed p{arrived - audio};
  if (next_) {
    auto sinceLast = arrived - lastArrival_;
    // Audio arriving faster than it plays is a backlog being worked off; at real-time
    // pace it is fresh, and a stream still behind the clock then has lost the rest.
    bool realTimePace = sinceLast <= kPaceWindow && audio <= 2 * sinceLast;
    auto end = *next_ + audio;
    if (end > arrived) {
      // Never later than it arrived: a device clock running fast moves the stream back.
    } else if (arrived - end > kMaxLag && realTimePace) {
      p.gap = p.start - *next_;
    } else {
      p.start = *next_;
    }
  }
  next_ = p.start + audio;
  lastArrival_ = arrived;
  return p;
}

}  // namespace audio
