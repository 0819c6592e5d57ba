// A live session run in this process as the product runs it: the application
// object behind its operation table, a private dev cloud with a connected
// account, the PulseAudio server of the environment, a real database. Events
// are stamped on arrival so the figures can time them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "devcloud_fixture.hpp"
#include "app/shell.hpp"
#include "temp_dir.hpp"

namespace livebench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Records every event with the wall-clock and steady time it reached the shell.
class TimedShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    core::Json payload;
    std::chrono::system_clock::time_point wall;
    Clock::time_point at;
  };

  void emit(std::string_view event, const core::Json& payload) override;
  std::string saveFileDialog(std::string_view, std::string_view, const std::vector<app::FileFilter>&) override {
    return {};
  }
  void openURL(std::string_view) override {}
  void quit() override {}

  std::size_t size() const;
  // Events named `name` from position `from` on.
  std::vector<Event> named(std::string_view name, std::size_t from = 0) const;
  // Waits until pred(events) holds; false after `limit`.
  bool waitUntil(const std::function<bool(const std::vector<Event>&)>& pred, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

class LiveRig {
 public:
  LiveRig();  // exits the program when a part cannot be set up
  ~LiveRig();

  app::App& app() { return app_; }
  TimedShell& shell() { return shell_; }
  testsupport::DevCloud& cloud() { return cloud_; }

  // Calls an operation through the table; exits the program when it fails.
  core::Json call(const std::string& op, core::Json args = core::Json::array());
  // Starts a session on a new call (transcribed or recording-only) and returns
  // once audio is being recorded and, when transcribed, the stream is ready.
  void start(bool transcribe);
  void stop();
  int64_t activeCallID();

  // The transcript text a stopped session's call was finalised with.
  std::string finalTranscript(int64_t callID);
  // Seconds of audio the session's recorder has accepted.
  double recordedSeconds();
  // Seconds of audio the proxy has received over all connections of all sessions.
  double receivedSeconds();

 private:
  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  testsupport::DevCloud cloud_;
  TimedShell shell_;
  app::App app_;
  app::Bindings bindings_;
  int64_t project_ = 0;
};

// Fails the run: the figures would mean nothing.
[[noreturn]] void fail(const std::string& what);

// The three figures; each prints its own table.
void turnLatency(LiveRig& rig, int turns);
void pipelineCPU(LiveRig& rig, double seconds);
void catchUp(LiveRig& rig, double outageSeconds);

}  // namespace livebench
