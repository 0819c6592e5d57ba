// A short adaptive filter that learns the direct path and early reflections of
// the echo within a fraction of a second, for the first seconds after the echo
// delay is found, while the long filter behind it is still learning.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace audio {

class EchoFastStart {
 public:
  static constexpr int kTaps = 512;  // 32 ms of echo path
  // Where the reference places the echo's direct path among the taps, so an
  // estimate a few milliseconds off still leaves it inside.
  static constexpr int kLeadSamples = 128;

  EchoFastStart();

  // Cancels the echo in `mic` into `out` (both n samples). `ref` is n + kTaps
  // samples of the system audio, ref[i + kTaps] taken kLeadSamples after the
  // estimated source of mic[i]'s echo, so the direct path falls on tap kLeadSamples.
  void process(std::span<const int16_t> mic, std::span<const int16_t> ref, std::span<float> out);
  void reset();

 private:
  std::vector<float> weights_;
  std::vector<float> whiteRef_;  // scratch: the reference pre-emphasised
  float lastMic_ = 0, lastOut_ = 0;
  int doubleTalkHold_ = 0;  // samples of adaptation still frozen
};

}  // namespace audio
