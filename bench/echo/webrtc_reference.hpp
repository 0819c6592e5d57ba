// WebRTC's echo canceller (AEC with its own delay estimation and extended filter)
// over the same streams, as the comparison row of the echo bench.
#pragma once

#include "echo_room.hpp"

namespace echobench {

// The microphone with the echo of `system` removed, aligned with `mic`; the CPU
// seconds spent go to `cpu`.
testsupport::Samples webrtcCancel(const testsupport::Samples& mic, const testsupport::Samples& system, double& cpu);

}  // namespace echobench
