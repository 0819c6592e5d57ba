// The PulseAudio server of the real-audio tests: a private daemon of this test
// binary (scripts/pulse-private), so tests that play sound into the default output
// or suspend a sink never disturb other binaries running in parallel; without
// pulseaudio installed, the server named by PULSE_SERVER.
#pragma once

#include <string>

namespace audiotest {

class PulseServer {
 public:
  // Empty when a server is reachable; otherwise why not.
  static std::string ensure();
  static void stop();
  // Runs a command with the server's environment; false when it fails.
  static bool run(const std::string& command);
  // Whether the server is PipeWire's PulseAudio server rather than PulseAudio itself.
  static bool isPipeWire();
};

}  // namespace audiotest
