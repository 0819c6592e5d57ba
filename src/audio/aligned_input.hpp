// One input of the mix placed on the capture time line: its pending audio and when
// the first pending sample was captured. The mixer takes the frame of each input
// that starts at the same capture time, so the two inputs stay in step however
// their audio arrives (in bursts, or all at once after the process was stopped).
#pragma once

#include <cstddef>
#include <span>

#include "audio/capture_times.hpp"
#include "audio/pcm.hpp"

namespace audio {

class AlignedInput {
 public:
  // One mixed frame: 100 ms at the session rate.
  static constexpr auto kFrame = std::chrono::milliseconds(100);

  struct Frame {
    Chunk pcm;
    bool heard = false;  // holds audio of this input, not only silence
  };

  // Appends a chunk whose first sample was captured at `captured`. Audio joining
  // pending audio continues it: the capturer hands over gaps as silence.
  void add(std::span<const uint8_t> pcm, CaptureTime captured);
  // Whether the frame starting at `at` is complete for this input: its pending
  // audio reaches the frame's end (or starts after it).
  bool covers(CaptureTime at) const;
  // The frame starting at `at`: silence up to where the input's audio starts, then
  // its audio. Audio placed before `at` came after its frame was mixed without it:
  // it goes in from the frame's start rather than being lost.
  Frame take(CaptureTime at);
  bool empty() const { return read_ == pending_.size(); }
  std::size_t pendingBytes() const { return pending_.size() - read_; }

 private:
  std::size_t offsetSamples(CaptureTime at) const;

  Chunk pending_;
  std::size_t read_ = 0;  // bytes of pending_ already taken
  CaptureTime head_{};    // capture time of the first untaken sample
};

}  // namespace audio
