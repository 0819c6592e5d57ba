// A PulseAudio client connection on a main loop of its own thread. Internal to
// the pulse facility: only its .cpp files include libpulse.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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

  pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_); }
  pa_context* context() const { return context_; }

  // Holds the main-loop lock for a scope. The loop's thread holds it while it
  // runs callbacks, so everything a callback touches is guarded by it.
  class Lock {
   public:
    explicit Lock(const PulseLoop& l) : mu_(l.mu_) { mu_.lock(); }
    ~Lock() { mu_.unlock(); }

   private:
    std::recursive_mutex& mu_;
  };

  // With the lock held: waits until `done` holds, failing when ctx ends or the
  // connection breaks. Callbacks wake it with signal().
  core::Status waitLocked(const core::Context& ctx, const std::function<bool()>& done);
  void signal() { cv_.notify_all(); }
  // Runs an introspection operation to completion (lock held).
  core::Status runLocked(const core::Context& ctx, pa_operation* op, std::string_view what);

  // With the lock held: from now on the loop sleeps at least `gap` between two
  // waits for the server. What arrives meanwhile queues in the socket and is
  // handled in one wake-up instead of one per packet; requests of other threads
  // are answered up to `gap` later.
  void setWakeGap(std::chrono::milliseconds gap) { wakeGap_ = gap; }

  // "what: <the server's last error>".
  core::Error lastError(std::string_view what) const;

 private:
  PulseLoop() = default;
  void run();
  static int poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::thread thread_;
  // Recursive as libpulse's own threaded loop: a cancellation that fires on a
  // thread already holding the lock still takes it to wake the wait.
  mutable std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::milliseconds wakeGap_{0};  // under mu_
  std::atomic<bool> quit_{false};
  std::mutex gapMu_;  // lets the destructor cut a gap short
  std::condition_variable gapCv_;
  std::chrono::steady_clock::time_point lastWake_;  // the loop thread's own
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
