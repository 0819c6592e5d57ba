// Reaches into App's session fields so tests can stage a session without audio.
#pragma once

#include "app/app.hpp"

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
  static void resetUtterances(App& a) {
    std::lock_guard lock(a.mu);
    a.utteranceID = 0;
  }
};

}  // namespace app
