// The running session's speech-to-text client as other operations reach it:
// settings changed during a live session are saved and handed to the client,
// which reconnects with them.
#include "app/app.hpp"
#include "storage/store.hpp"
#include "stt/assemblyai_client.hpp"
#include "stt/language.hpp"

namespace app {

void SessionService::setLiveSTT(std::shared_ptr<stt::AssemblyAIClient> client) {
  std::lock_guard lock(liveSTTMu);
  liveSTT = std::move(client);
}

Status SessionService::UpdateLiveSTT(const config::AppSettingsPayload& payload, std::string_view language) {
  std::string lang = stt::NormalizeSTTLanguage(language);
  config::AppSettingsPayload saved = payload;
  saved.STTModel = stt::ModelForLanguage(payload.STTModel, lang);
  TRY(SaveAppSettings(saved));
  if (payload.ReduceEcho) reduceEcho = *payload.ReduceEcho;  // the running capture reads it on its next tick

  int64_t callID;
  {
    std::lock_guard lock(mu);
    callID = activeCallID;
  }
  if (callID > 0) TRY(withStore([&](storage::SQLiteStore& s) { return s.SetCallSTTLanguage(ctx(), callID, lang); }));

  std::shared_ptr<stt::AssemblyAIClient> client;
  {
    std::lock_guard lock(liveSTTMu);
    client = liveSTT;
  }
  if (!client) return core::ok();
  // Values the payload leaves at 0 mean "the environment's value", as they do for a new session.
  auto cfg = TRY(effectiveConfigFromPayload(saved));
  client->UpdateSession(saved.STTModel, lang,
                        stt::TuneParams{cfg.MinTurnSilenceMs, cfg.MaxTurnSilenceMs, cfg.EOTConfidenceThreshold,
                                        cfg.MaxSpeakers, saved.STTModel});
  sessionLogger("stt").info("live stt updated", {{"model", saved.STTModel}, {"language", lang}});
  return core::ok();
}

}  // namespace app
