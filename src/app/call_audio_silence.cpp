#include "app/call_audio_silence.hpp"

namespace app {

namespace {
// The levels the session tuner calls quiet and loud.
constexpr double kHeard = 8, kSpeaking = 35;
}  // namespace

std::optional<bool> CallAudioSilence::observe(double systemPct, double micPct, core::WallClock::time_point now) {
  if (systemPct >= kHeard) {
    silentSince_.reset();
    micSpoke_ = false;
    if (!down_) return std::nullopt;
    down_ = false;
    return false;
  }
  if (!silentSince_) silentSince_ = now;
  micSpoke_ = micSpoke_ || micPct > kSpeaking;
  if (down_ || !micSpoke_ || now - *silentSince_ < after_) return std::nullopt;
  down_ = true;
  return true;
}

}  // namespace app
