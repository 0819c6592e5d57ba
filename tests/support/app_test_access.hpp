// Reaches into App's session fields so tests can stage a session without audio.
#pragma once

#include <memory>
#include <utility>

#include "app/app.hpp"
#include "audio/recorder.hpp"

namespace app {

class AppTestAccess {
 public:
  static void setCapturing(App& a, bool on) {
    std::lock_guard lock(a.mu);
    if (on) {
      auto [ctx, cancel] = core::withCancel(a.ctx());
      a.cancel = cancel;
    } else {
      a.cancel = core::Canceler();
    }
  }
  static void setQuitState(App& a, int32_t v) { a.quitState.store(v); }
  static void setSession(App& a, int64_t callID, int64_t sessionID, int64_t batchID) {
    std::lock_guard lock(a.mu);
    a.activeCallID = callID;
    a.sessionID = sessionID;
    a.activeBatchID = batchID;
  }
  static void setTestRunning(App& a, bool on) {
    std::lock_guard lock(a.testMu);
    a.testCancel = on ? core::withCancel(a.ctx()).second : core::Canceler();
  }
  static void setSoundCheckRunning(App& a, bool on) {
    std::lock_guard lock(a.soundCheckMu);
    a.soundCheckCancel = on ? core::withCancel(a.ctx()).second : core::Canceler();
  }
  static void setSoundCheck(App& a, std::string path, double seconds) {
    std::lock_guard lock(a.soundCheckMu);
    a.soundCheckPath = std::move(path);
    a.soundCheckDurationSec = seconds;
  }
  // Seconds of audio the running session's recorder has accepted (0 without one).
  static double recordedSeconds(App& a) {
    std::lock_guard lock(a.recorderMu);
    return a.recorder ? a.recorder->AudioSeconds() : 0;
  }
  // Whether a session's recorder is open and handed to the session's close.
  static bool hasRecorder(App& a) {
    std::lock_guard lock(a.recorderMu);
    return a.recorder != nullptr;
  }
  // A transcript insert that never finishes until released.
  static void holdPendingCommit(App& a) { a.pendingCommits.add(); }
  static void releasePendingCommit(App& a) { a.pendingCommits.done(); }
  // The running session's store taken away and given back: meanwhile committed
  // turns take the path of a stopping session (emitted, not stored), which is
  // the baseline the live benchmark measures the store insert against.
  static std::shared_ptr<storage::SQLiteStore> takeSessionStore(App& a) {
    std::lock_guard lock(a.mu);
    return std::exchange(a.store, nullptr);
  }
  static void giveBackSessionStore(App& a, std::shared_ptr<storage::SQLiteStore> s) {
    std::lock_guard lock(a.mu);
    a.store = std::move(s);
  }
  static void resetUtterances(App& a) {
    std::lock_guard lock(a.mu);
    a.utteranceID = 0;
  }
};

}  // namespace app
