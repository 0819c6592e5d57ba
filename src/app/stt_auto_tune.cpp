#include "app/stt_auto_tune.hpp"

#include "app/app.hpp"
#include "audio/pcm_backlog.hpp"
#include "config/settings.hpp"
#include "storage/store.hpp"
#include "stt/assemblyai_client.hpp"

namespace app {

namespace {

stt::TuneParams tuneParamsOf(const config::Config& cfg) {
  return stt::TuneParams{cfg.MinTurnSilenceMs, cfg.MaxTurnSilenceMs, cfg.EOTConfidenceThreshold, cfg.MaxSpeakers,
                         cfg.ModelID};
}

}  // namespace

STTAutoTuneController::STTAutoTuneController(SessionService& app, std::shared_ptr<stt::AssemblyAIClient> client,
                                             const config::Config& cfg)
    : app_(app), client_(std::move(client)), tuner_(tuneParamsOf(cfg), app.clock().now()),
      log_(app.sessionLogger("stt")), hasMic_(!cfg.MicSource.empty()) {
  tuner_.SetBaseline(tuneParamsOf(cfg));
  // The user's last saved values, when the settings row holds them, bound the tuning.
  auto store = app_.currentStore();
  if (!store) return;
  auto row = store->GetAppSettings(app_.ctx());
  if (!row || !row->second) return;
  if (auto saved = config::ParseSTTBaseline(row->first.STTManualBaselineJSON))
    tuner_.SetBaseline(stt::TuneParams{static_cast<int>(saved->MinTurnSilenceMs),
                                       static_cast<int>(saved->MaxTurnSilenceMs), saved->EOTConfidence,
                                       static_cast<int>(saved->MaxSpeakers), saved->STTModel});
}

void STTAutoTuneController::observeEvent(std::string_view kind, std::string_view text, std::string_view speaker) {
  if (auto adj = tuner_.ObserveEvent(kind, text, speaker, app_.clock().now())) apply(*adj);
}

void STTAutoTuneController::observeLevels(double systemPct, double micPct) {
  // A silent call stays on screen while it lasts; a call audio device that is gone
  // already says so in a notice of its own.
  if (auto silent = callAudioSilence_.observe(systemPct, micPct, app_.clock().now());
      silent && !(*silent && app_.noticeDown(kCallAudioNotice)))
    app_.emitSessionNotice(kCallAudioSilentNotice, *silent, CallAudioSilence::kMessage);
  // Both warnings compare the two inputs: a session on system audio alone, or with the
  // microphone muted or gone (its level then reads 0), has nothing to compare.
  if (!hasMic_ || app_.IsMicMuted() || app_.noticeDown(kMicrophoneNotice)) return;
  auto warning = tuner_.ObserveLevels(systemPct, micPct);
  if (warning && !warning->empty() && *warning != stt::kSystemQuietWarning && app_.hasShell())
    app_.emit(events::kAudioLevelWarning, events::AudioLevelWarningPayload{*warning});
}

void STTAutoTuneController::apply(const stt::Adjustment& adj) {
  client_->UpdateTurnParams(adj.After);
  // Reconnecting drops what the socket holds unacknowledged; with a backlog to
  // catch up the new values wait for the client's next connection instead.
  const audio::PCMBacklog* backlog = backlog_.load();
  if (!backlog || backlog->size() <= kMaxBacklogForReconnect) client_->RequestReconnect();
  log_.info("stt auto-tuned", {{"reason", adj.Reason},
                               {"min_turn_silence_ms", adj.After.MinTurnSilenceMs},
                               {"max_turn_silence_ms", adj.After.MaxTurnSilenceMs},
                               {"eot_confidence", adj.After.EOTConfidence},
                               {"max_speakers", adj.After.MaxSpeakers}});
  if (app_.hasShell() && !adj.Message.empty()) app_.emit(events::kSTTTuned, events::STTTunedPayload{adj.Message});
  persist(adj);
}

void STTAutoTuneController::persist(const stt::Adjustment& adj) {
  auto store = app_.currentStore();
  if (!store) return;
  storage::AppSettings after;
  after.MaxSpeakers = adj.After.MaxSpeakers;
  after.EOTConfidence = adj.After.EOTConfidence;
  after.MinTurnSilenceMs = adj.After.MinTurnSilenceMs;
  after.MaxTurnSilenceMs = adj.After.MaxTurnSilenceMs;
  auto st = store->ApplySTTAutoTune(app_.ctx(), after, stt::autoTuneRecordJSON(adj, app_.clock().now()));
  if (!st) log_.error("persist auto-tune failed", {{"err", st.error()}});
}

}  // namespace app
