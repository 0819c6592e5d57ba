// Whether the call is heard: the call audio silent for a while during which the
// researcher spoke means the other side is not reaching the recording. The
// condition lasts until the call audio is heard again.
#pragma once

#include <chrono>
#include <optional>

#include "core/clock.hpp"

namespace app {

class CallAudioSilence {
 public:
  static constexpr auto kDefaultAfter = std::chrono::seconds(30);
  static constexpr const char* kMessage = "Call audio is silent — check Call audio in Settings";

  explicit CallAudioSilence(core::Duration after = kDefaultAfter) : after_(after) {}

  // One reading of both level percentages: true when the condition begins, false
  // when it ends, nothing otherwise.
  std::optional<bool> observe(double systemPct, double micPct, core::WallClock::time_point now);

 private:
  core::Duration after_;
  std::optional<core::WallClock::time_point> silentSince_;
  bool micSpoke_ = false;  // the researcher was heard since the call went silent
  bool down_ = false;
};

}  // namespace app
