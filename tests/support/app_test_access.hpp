// Reaches into the session fields of App's sessions service so tests can stage a session without audio.
#pragma once

#include <memory>
#include <utility>

#include "app/app.hpp"
#include "audio/recorder.hpp"

namespace app {

class AppTestAccess {
 public:
  static SessionService& sessions(App& a) { return a.sessions_; }
  static void setCapturing(App& a, bool on) {
    std::lock_guard lock(a.sessions_.mu);
    if (on) {
      auto [ctx, cancel] = core::withCancel(a.ctx());
      a.sessions_.cancel = cancel;
    } else {
      a.sessions_.cancel = core::Canceler();
    }
  }
  static void setQuitState(App& a, int32_t v) { a.sessions_.quitState.store(v); }
  static void setSession(App& a, int64_t callID, int64_t sessionID, int64_t batchID) {
    std::lock_guard lock(a.sessions_.mu);
    a.sessions_.activeCallID = callID;
    a.sessions_.sessionID = sessionID;
    a.sessions_.activeBatchID = batchID;
  }
  static void setTestRunning(App& a, bool on) {
    std::lock_guard lock(a.sessions_.testMu);
    a.sessions_.testCancel = on ? core::withCancel(a.ctx()).second : core::Canceler();
  }
  static void setSoundCheckRunning(App& a, bool on) {
    std::lock_guard lock(a.sessions_.soundCheckMu);
    a.sessions_.soundCheckCancel = on ? core::withCancel(a.ctx()).second : core::Canceler();
  }
  static void setSoundCheck(App& a, std::string path, double seconds) {
    std::lock_guard lock(a.sessions_.soundCheckMu);
    a.sessions_.soundCheckPath = std::move(path);
    a.sessions_.soundCheckDurationSec = seconds;
  }
  // Seconds of audio the running session's recorder has accepted (0 without one).
  static double recordedSeconds(App& a) {
    std::lock_guard lock(a.sessions_.recorderMu);
    return a.sessions_.recorder ? a.sessions_.recorder->AudioSeconds() : 0;
  }
  // Whether a session's recorder is open and handed to the session's close.
  static bool hasRecorder(App& a) {
    std::lock_guard lock(a.sessions_.recorderMu);
    return a.sessions_.recorder != nullptr;
  }
  // A transcript insert that never finishes until released.
  static void holdPendingCommit(App& a) { a.sessions_.pendingCommits.add(); }
  static void releasePendingCommit(App& a) { a.sessions_.pendingCommits.done(); }
  // The running session's store writer taken away and given back: meanwhile committed
  // turns take the path of a stopping session (emitted, not stored), which is the
  // baseline the live benchmark measures storing a line against.
  static std::shared_ptr<TranscriptStoreWriter> takeLineWriter(App& a) {
    std::lock_guard lock(a.sessions_.mu);
    return std::exchange(a.sessions_.lineWriter, nullptr);
  }
  static void giveBackLineWriter(App& a, std::shared_ptr<TranscriptStoreWriter> w) {
    std::lock_guard lock(a.sessions_.mu);
    a.sessions_.lineWriter = std::move(w);
  }
  static void resetUtterances(App& a) {
    std::lock_guard lock(a.sessions_.mu);
    a.sessions_.utteranceID = 0;
  }
};

}  // namespace app
