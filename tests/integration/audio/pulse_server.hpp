// The PulseAudio server of the real-audio tests: the one named by PULSE_SERVER
// (scripts/test starts a private one), or a private daemon started here when the
// variable is unset, so one test binary can be run on its own.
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
};

}  // namespace audiotest
