// Starts (when needed) and probes the PulseAudio server of the real-audio tests.
#include "pulse_server.hpp"

#include <cstdlib>

#include "audio/capturer.hpp"
#include "core/process.hpp"

namespace audiotest {

namespace {
std::string startedDir;
}

std::string PulseServer::ensure() {
  if (startedDir.empty() && core::lookPath("pulseaudio")) {
    std::string dir = "/tmp/velmora-pulse-" + std::to_string(::getpid());
    std::string script = std::string(VELMORA_SOURCE_DIR) + "/scripts/pulse-private";
    auto started = core::runCapture(core::Context(), {script, "start", dir});
    if (started && started->status.success()) {
      startedDir = dir;
      ::setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
      ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    }
  }
  auto [ctx, cancel] = core::withTimeout(core::Context(), std::chrono::seconds(5));
  auto devices = audio::defaultCaptureFacility().devices(ctx);
  if (!devices) return devices.error().message();
  return {};
}

void PulseServer::stop() {
  if (startedDir.empty()) return;
  (void)core::runCapture(core::Context(), {std::string(VELMORA_SOURCE_DIR) + "/scripts/pulse-private", "stop", startedDir});
  startedDir.clear();
}

bool PulseServer::run(const std::string& command) {
  auto r = core::runCapture(core::Context(), {"sh", "-c", command});
  return r && r->status.success();
}

}  // namespace audiotest
