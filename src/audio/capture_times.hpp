// When an input's audio was captured, worked out from when its buffers arrive.
// A reader that was stopped (a frozen desktop, a debugger) finds what the sound
// server kept for it arriving all at once: that audio continues the stream's time
// line. A stream that then runs at real-time pace but behind the clock lost audio
// on the way (the server keeps only so much for a reader that does not read): the
// gap is owed as silence, so the input stays on the clock.
#pragma once

#include <chrono>
#include <optional>

namespace audio {

// Monotonic: a suspended machine's sleep is no gap in it, a stopped process's is.
using CaptureClock = std::chrono::steady_clock;
using CaptureTime = CaptureClock::time_point;

class CaptureTimes {
 public:
  struct Placed {
    CaptureTime start;               // of the buffer's first sample
    CaptureClock::duration gap{};    // audio lost just before it, owed as silence
  };
  // A buffer holding `audio` worth of samples that arrived at `arrived`.
  Placed place(CaptureTime arrived, CaptureClock::duration audio);

 private:
  std::optional<CaptureTime> next_;  // where the previous buffer ended
  CaptureTime lastArrival_{};
};

}  // namespace audio
