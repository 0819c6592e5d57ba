// Starts (when needed) and probes the PulseAudio server of the real-audio tests.
#include "pulse_server.hpp"

#include <cstdlib>

#include "audio/capturer.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"

namespace audiotest {

namespace {

std::string startedDir;

// The private server kind: PulseAudio itself, or PipeWire's PulseAudio server when
// VELMORA_SOUND_SERVER=pipewire (ctest's *_pipewire runs of the same tests).
struct ServerKind {
  const char* daemon;
  const char* script;
  const char* socket;  // inside the server's folder
};

ServerKind serverKind() {
  const char* chosen = std::getenv("VELMORA_SOUND_SERVER");
  if (chosen && std::string_view(chosen) == "pipewire") return {"pipewire-pulse", "/scripts/pipewire-private", "/pulse/native"};
  return {"pulseaudio", "/scripts/pulse-private", "/native"};
}

}  // namespace

std::string PulseServer::ensure() {
  auto kind = serverKind();
  if (startedDir.empty() && core::lookPath(kind.daemon)) {
    std::string dir = "/tmp/velmora-pulse-" + std::to_string(::getpid());
    auto started = core::runCapture(core::Context(), {std::string(VELMORA_SOURCE_DIR) + kind.script, "start", dir});
    if (started && started->status.success()) {
      startedDir = dir;
      ::setenv("PULSE_SERVER", ("unix:" + dir + kind.socket).c_str(), 1);
      ::setenv("PULSE_RUNTIME_PATH", core::dirName(dir + kind.socket).c_str(), 1);
    }
  }
  auto [ctx, cancel] = core::withTimeout(core::Context(), std::chrono::seconds(5));
  auto devices = audio::defaultCaptureFacility().devices(ctx);
  if (!devices) return devices.error().message();
  return {};
}

void PulseServer::stop() {
  if (startedDir.empty()) return;
  (void)core::runCapture(core::Context(), {std::string(VELMORA_SOURCE_DIR) + serverKind().script, "stop", startedDir});
  startedDir.clear();
}

bool PulseServer::isPipeWire() { return std::string_view(serverKind().daemon) == "pipewire-pulse"; }

bool PulseServer::run(const std::string& command) {
  auto r = core::runCapture(core::Context(), {"sh", "-c", command});
  return r && r->status.success();
}

}  // namespace audiotest
