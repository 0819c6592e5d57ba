// The single list of exported operations. Each area adds one line per operation
// as it is built: `b.add("Name", &App::Name);` replaces `b.unavailable("Name");`.
// The comment after an unavailable entry gives the operation's arguments and result.
#include "app/bindings.hpp"

#include <exception>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/user_errors.hpp"
#include "core/json.hpp"
#include "logging/logger.hpp"
#include "velmora/records.hpp"

namespace app {

namespace binding {

void badArgument(std::size_t index, std::string_view expected, const core::Json& got) {
  throw BadArgument{"argument " + std::to_string(index + 1) + ": expected " + std::string(expected) + ", got " +
                    (got.is_number() ? std::string("number ") + got.dump() : std::string(got.type_name()))};
}

std::string dumpJson(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

}  // namespace binding

template <class R, class... A>
void Bindings::add(std::string_view name, R (App::*method)(A...)) {
  App* app = app_;
  addHandler(name, binding::handlerFor<R, A...>(std::string(name), [app, method](auto&&... args) -> R {
               return (app->*method)(std::forward<decltype(args)>(args)...);
             }));
}

template <class R, class... A>
void Bindings::add(std::string_view name, R (App::*method)(A...) const) {
  const App* app = app_;
  addHandler(name, binding::handlerFor<R, A...>(std::string(name), [app, method](auto&&... args) -> R {
               return (app->*method)(std::forward<decltype(args)>(args)...);
             }));
}

void Bindings::addHandler(std::string_view name, Handler handler) {
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

void Bindings::unavailable(std::string_view name) {
  addHandler(name, [text = std::string(name) + " is not available yet"](const core::Json&) {
    return CallResult::failure(CallResult::Kind::Failed, text);
  });
}

CallResult Bindings::call(std::string_view op, const core::Json& args) const {
  auto it = handlers_.find(op);
  if (it == handlers_.end()) {
    return CallResult::failure(CallResult::Kind::UnknownOperation, "unknown operation " + core::Json(op).dump());
  }
  // Operations report failures as values; anything thrown is a fault, kept inside the call.
  CallResult result;
  try {
    result = it->second(args);
  } catch (const std::exception& e) {
    result = CallResult::failure(CallResult::Kind::Failed, std::string(op) + ": " + e.what());
  }
  if (result.kind == CallResult::Kind::Failed) {
    if (auto shown = userErrorText(result.error); shown != result.error) {
      logging::Component("ui").warn("operation failed", {{"op", op}, {"err", result.error}});
      result.error = std::move(shown);
    }
  }
  return result;
}

CallResult Bindings::callText(std::string_view op, std::string_view argsJson) const {
  if (!has(op)) return call(op, core::Json());
  if (argsJson.find_first_not_of(" \t\r\n") == std::string_view::npos) return call(op, core::Json::array());
  auto args = core::parseJson(argsJson);
  if (!args) {
    return CallResult::failure(CallResult::Kind::BadArguments,
                               std::string(op) + ": arguments are not valid JSON: " + args.error().message());
  }
  return call(op, *args);
}

bool Bindings::has(std::string_view op) const { return handlers_.contains(op); }

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

Bindings makeBindings(App& app) {
  Bindings b(app);

  // ---- lifecycle
  b.add("AppVersion", &App::AppVersion);
  b.unavailable("QuitAfterStoppingRecording");  // () -> void

  // ---- sessions
  b.unavailable("StartSession");            // (int64 projectID, bool forceNewCall, string language) -> Status
  b.unavailable("StartSessionForMinutes");  // (int64 projectID, bool forceNewCall, string language, int minutes) -> Status
  b.unavailable("StartRecording");          // (int64 projectID, bool forceNewCall) -> Status
  b.unavailable("StopSession");             // () -> void
  b.unavailable("IsCaptureActive");         // () -> bool

  // ---- live pipeline and recording-only capture
  b.unavailable("UpdateLiveSTT");           // (AppSettingsPayload, string language) -> Status
  b.unavailable("GetRecordingOutputInfo");  // () -> RecordingOutputInfo
  b.unavailable("ToggleRecordingPause");    // () -> Status
  b.unavailable("IsRecordingPaused");       // () -> bool
  b.unavailable("SetMicMuted");             // (bool muted) -> Status
  b.unavailable("IsMicMuted");              // () -> bool

  // ---- sound check and speech-to-text test
  b.unavailable("StartSoundCheck");             // (AppSettingsPayload) -> Status
  b.unavailable("StopSoundCheck");              // () -> Result<SoundCheckResult>
  b.unavailable("PlaySoundCheck");              // () -> Status
  b.unavailable("StopSoundCheckPlayback");      // () -> void
  b.unavailable("GetSoundCheckRecording");      // () -> SoundCheckResult
  b.unavailable("HasSoundCheckRecording");      // () -> bool
  b.unavailable("IsSoundCheckActive");          // () -> bool
  b.unavailable("IsSoundCheckPlaybackActive");  // () -> bool
  b.unavailable("StartSTTTest");                // (AppSettingsPayload, string language) -> Status
  b.unavailable("StopSTTTest");                 // () -> void
  b.unavailable("IsSTTTestActive");             // () -> bool

  // ---- diagnostics and analytics
  b.unavailable("GetLogsBundleText");  // () -> Result<string>
  b.unavailable("ExportLogsBundle");   // () -> Result<string> path
  b.add("TrackUIEvent", &App::TrackUIEvent);

  // ---- settings
  b.unavailable("GetAppSettings");    // () -> Result<AppSettingsView>
  b.unavailable("SaveAppSettings");   // (AppSettingsPayload) -> Status
  b.add("ListAudioSources", &App::ListAudioSources);

  // ---- calls
  b.add("GetActiveCall", &App::GetActiveCall);
  b.add("ListEndedCalls", &App::ListEndedCalls);
  b.add("GetCall", &App::GetCall);
  b.add("GetLiveTranscript", &App::GetLiveTranscript);
  b.add("UpdateCallProfile", &App::UpdateCallProfile);
  b.add("ActiveCallLanguage", &App::ActiveCallLanguage);
  b.add("ExportCallAudio", &App::ExportCallAudio);

  // ---- speakers
  b.add("GetSpeakerState", &App::GetSpeakerState);
  b.add("ConfirmRespondentSpeaker", &App::ConfirmRespondentSpeaker);
  b.add("ListCallSpeakers", &App::ListCallSpeakers);
  b.add("UpdateCallSpeakerRoles", &App::UpdateCallSpeakerRoles);

  // ---- interview guide
  b.unavailable("GetProjectGuide");   // (int64 projectID) -> Result<string>
  b.unavailable("SaveProjectGuide");  // (int64 projectID, string guideJSON) -> Result<string>
  b.unavailable("MoveCallGuide");     // (int64 callID, int step) -> Result<GuideCursor>

  // ---- suggestions
  b.add("GetActiveSuggestion", &App::GetActiveSuggestion);
  b.add("ActOnSuggestion", &App::ActOnSuggestion);

  // ---- hypothesis tracker
  b.add("GetHypothesesSnapshot", &App::GetHypothesesSnapshot);
  b.add("ListHypothesesForCall", &App::ListHypothesesForCall);
  b.add("AddHypothesis", &App::AddHypothesis);
  b.add("UpdateHypothesis", &App::UpdateHypothesis);
  b.add("ArchiveHypothesis", &App::ArchiveHypothesis);
  b.add("ListEvidenceForActiveCall", &App::ListEvidenceForActiveCall);
  b.add("ListEvidenceForHypothesis", &App::ListEvidenceForHypothesis);
  b.add("ToggleEvidenceStar", &App::ToggleEvidenceStar);
  b.add("GetBatchContext", &App::GetBatchContext);
  b.add("GetActiveProbe", &App::GetActiveProbe);
  b.add("RegenerateProbeVariants", &App::RegenerateProbeVariants);
  b.add("DismissActiveProbe", &App::DismissActiveProbe);
  b.add("SelectHypothesisForProbe", &App::SelectHypothesisForProbe);
  b.add("DismissChoiceSlate", &App::DismissChoiceSlate);
  b.add("SynthesizeHypothesesFromNotes", &App::SynthesizeHypothesesFromNotes);

  // ---- account
  b.add("StartVelmoraDeviceFlow", &App::StartVelmoraDeviceFlow);
  b.add("ConnectVelmora", &App::ConnectVelmora);
  b.add("PollVelmoraConnect", &App::PollVelmoraConnect);
  b.add("GetVelmoraAccountStatus", &App::GetVelmoraAccountStatus);
  b.add("DisconnectVelmora", &App::DisconnectVelmora);

  // ---- sync and uploads
  b.add("GetLiveSyncStatus", &App::GetLiveSyncStatus);
  b.add("ListVelmoraFolders", &App::ListVelmoraFolders);
  b.unavailable("UploadCallToVelmora");    // (int64 callID, string title, string description, string folderID, string folderName) -> Result<VelmoraUploadResult>
  b.add("UploadCallAudioToCore", &App::UploadCallAudioToCore);
  b.add("SyncInterview", &App::SyncInterview);
  b.add("SyncResearchBatch", &App::SyncResearchBatch);
  b.add("SyncAllUnsynced", &App::SyncAllUnsynced);
  b.add("ReplaceQuestionPack", &App::ReplaceQuestionPack);

  // ---- projects
  b.add("CreateResearchBatch", &App::CreateResearchBatch);
  b.add("ListResearchBatches", &App::ListResearchBatches);
  b.add("ListDeletedResearchBatches", &App::ListDeletedResearchBatches);
  b.add("GetResearchBatch", &App::GetResearchBatch);
  b.add("UpdateResearchBatchName", &App::UpdateResearchBatchName);
  b.add("UpdateResearchBatchGoal", &App::UpdateResearchBatchGoal);
  b.add("DeleteResearchBatch", &App::DeleteResearchBatch);
  b.add("RestoreResearchBatch", &App::RestoreResearchBatch);
  b.add("AddBatchHypothesis", &App::AddBatchHypothesis);
  b.add("UpdateBatchHypothesis", &App::UpdateBatchHypothesis);
  b.add("ArchiveBatchHypothesis", &App::ArchiveBatchHypothesis);

  return b;
}

}  // namespace app
