// When an input's audio was captured, worked out from when its buffers arrive.
// A reader that was stopped (a frozen desktop, a debugger) finds what the sound
// server kept for it arriving faster than real time: that audio continues the
// stream's time line. A stream that then runs at real-time pace but still behind
// the clock lost audio on the way (the server keeps only so much for a reader that
// does not read): the gap is owed as silence before the first buffer of that
// steady run, so the input is back on the clock.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace audio {

// Monotonic: a suspended machine's sleep is no gap in it, a stopped process's is.
using CaptureClock = std::chrono::steady_clock;
using CaptureTime = CaptureClock::time_point;

class CaptureTimes {
 public:
  struct Placed {
    CaptureTime start;             // of the buffer's first sample
    CaptureClock::duration gap{};  // audio lost just before it, owed as silence
  };
  // A buffer holding `audio` worth of samples that arrived at `arrived`. Returns
  // the places of the oldest buffers not placed yet, in order, as far as they are
  // known: a stream behind the clock is held back until it shows whether it is
  // working off a backlog or has lost audio (half a second at most).
  std::vector<Placed> place(CaptureTime arrived, CaptureClock::duration audio);
  // The places of the buffers still held back (the stream ends): as a backlog.
  std::vector<Placed> flush();

 private:
  struct Held {
    CaptureTime arrived;
    CaptureClock::duration audio, lag;
    bool burst;  // came faster than real time, or first after the reader was held up
  };
  void release(std::size_t n, CaptureClock::duration gap, std::vector<Placed>& out);

  std::optional<CaptureTime> next_;  // where the audio placed so far ends
  CaptureTime lastArrival_{};
  std::deque<Held> held_;
  CaptureClock::duration heldAudio_{};
};

}  // namespace audio
