// The live session's auto-tune controller: feeds the session tuner with the
// stream's turns and the capture levels, and carries out what it decides on the
// running client, in the interface and in the settings row.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "app/call_audio_silence.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "stt/auto_tuner.hpp"

namespace audio {
class PCMBacklog;
}
namespace stt {
class AssemblyAIClient;
}

namespace app {

class SessionService;

class STTAutoTuneController {
 public:
  // A reconnect for new values waits while more than this many chunks are still to be sent.
  static constexpr std::size_t kMaxBacklogForReconnect = 10;

  STTAutoTuneController(SessionService& app, std::shared_ptr<stt::AssemblyAIClient> client, const config::Config& cfg);

  // The catch-up buffer whose length holds back reconnects.
  void attachBacklog(const audio::PCMBacklog* backlog) { backlog_ = backlog; }
  void observeEvent(std::string_view kind, std::string_view text, std::string_view speaker);
  void observeLevels(double systemPct, double micPct);

  stt::TuneParams params() const { return tuner_.params(); }

 private:
  void apply(const stt::Adjustment& adj);
  void persist(const stt::Adjustment& adj);

  SessionService& app_;
  std::shared_ptr<stt::AssemblyAIClient> client_;
  stt::SessionAutoTuner tuner_;
  std::atomic<const audio::PCMBacklog*> backlog_{nullptr};
  logging::Logger log_;
  // Without a microphone its level is always 0: the user's choice, not a quiet mic.
  bool hasMic_;
  CallAudioSilence callAudioSilence_;  // on the capture task that reports levels
};

}  // namespace app
