// A synthetic room for echo tests and benchmarks: the far end plays from the
// speakers and comes back into the microphone late, coloured and quieter, on top
// of the near end's own voice and a little noise. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

using Samples = std::vector<int16_t>;  // 16 kHz mono

// Voiced syllables with gliding pitch, fricative bursts and pauses between words,
// at about `rmsDbfs` while speaking.
Samples speechLike(uint32_t seed, double seconds, double rmsDbfs = -20);

// `s` with silence outside the given stretches (in seconds).
Samples onlyDuring(const Samples& s, const std::vector<std::pair<double, double>>& stretches);

struct EchoRoom {
  int delayMs = 40;        // speaker to microphone
  double echoDb = -10;     // echo power relative to the far end
  double noiseDbfs = -70;  // microphone self-noise
  uint32_t seed = 7;
};

struct RoomRecording {
  Samples far;   // what the speakers play (the system audio)
  Samples echo;  // its part in the microphone
  Samples near;  // the near end's own voice in the microphone
  Samples mic;   // echo + near + noise
};

// The microphone of `room` while `far` plays and `near` speaks (equal lengths).
RoomRecording record(const EchoRoom& room, Samples far, Samples near);

// Power ratio in dB of a over b; and Pearson correlation, over [from, to) samples.
double powerRatioDb(const Samples& a, const Samples& b, std::size_t from, std::size_t to);
double correlation(const Samples& a, const Samples& b, std::size_t from, std::size_t to);

}  // namespace testsupport
