// A PulseAudio client connection on its own threaded main loop. Internal to the
// pulse facility: only its .cpp files include libpulse.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string_view>

#include "core/context.hpp"

namespace audio::pulse {

class PulseLoop {
 public:
  // Connects to the server named by PULSE_SERVER (or the default one), never
  // spawning a daemon; gives up after a few seconds or when ctx ends.
  static core::Result<std::unique_ptr<PulseLoop>> connect(const core::Context& ctx);
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Holds the main-loop lock for a scope.
  class Lock {
   public:
    explicit Lock(const PulseLoop& l) : loop_(l.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held: waits until `done` holds, failing when ctx ends or the
  // connection breaks. Callbacks wake it with signal().
  core::Status waitLocked(const core::Context& ctx, const std::function<bool()>& done);
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Runs an introspection operation to completion (lock held).
  core::Status runLocked(const core::Context& ctx, pa_operation* op, std::string_view what);

  // "what: <the server's last error>".
  core::Error lastError(std::string_view what) const;

 private:
  PulseLoop() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Reads the facility's sample format from PulseAudio's sample spec.
struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool isMonitor = false;
};

// The source `name` (aliases like @DEFAULT_MONITOR@ resolved by the server);
// an unknown name fails with ErrDeviceNotFound.
core::Result<SourceInfo> querySource(PulseLoop& pl, const core::Context& ctx, std::string_view name);

}  // namespace audio::pulse
