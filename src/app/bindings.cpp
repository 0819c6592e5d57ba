// The single list of exported operations. Each area adds one line per operation
// as it is built: `b.add("Name", &App::Name);` replaces `b.unavailable("Name");`.
// The comment after an unavailable entry gives the operation's arguments and result.
#include "app/bindings.hpp"

#include <exception>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/user_errors.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"
#include "velmora/records.hpp"

namespace app {

namespace binding {

// Turns the zero-based index into a one-based position, so index 0 reads "argument 1". It must
// throw on every path: the integer branch of decodeArg has no return after its last call to this.
void badArgument(std::size_t index, std::string_view expected, const core::Json& got) {
  // A number is echoed with its value, because "in range" errors make no sense without it: 300 for
  // an 8-bit parameter reads "expected an integer in range, got number 300". For other kinds just
  // the JSON type name appears, which keeps argument text out of the message.
  throw BadArgument{"argument " + std::to_string(index + 1) + ": expected " + std::string(expected) + ", got " +
                    (got.is_number() ? std::string("number ") + got.dump() : std::string(got.type_name()))};
}

// The limit counts bytes of UTF-8, not characters, and is inclusive: decodeArg calls this when the
// size exceeds the limit, so text of exactly that length is accepted.
void textTooLong(std::size_t index, std::size_t limit) {
  throw BadArgument{"argument " + std::to_string(index + 1) + ": text longer than " + std::to_string(limit) +
                    " bytes"};
}

std::string dumpJson(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

}  // namespace binding

// R and the parameter types are deduced from the member pointer, so a method's signature alone
// decides how many JSON arguments are required and how each is decoded. An overloaded App method
// cannot be passed here without a cast, since the deduction would be ambiguous.
template <class R, class... A>
void Bindings::add(std::string_view name, R (App::*method)(A...), ArgLimits limits) {
  // Copied to a local so that the lambda captures the App pointer and not this Bindings object,
  // which may be moved or destroyed while the handler lives on. The App itself must outlive every
  // handler.
  App* app = app_;
  // The arguments come from a tuple local to the handler, moved in as rvalues. A string_view
  // parameter therefore points into a string that lives just until the handler returns; a method
  // that keeps the text longer must copy it.
  addHandler(name, binding::handlerFor<R, A...>(std::string(name), limits, [app, method](auto&&... args) -> R {
               return (app->*method)(std::forward<decltype(args)>(args)...);
             }));
}

// A pointer to a const method is a different type from a pointer to a non-const one, so const
// operations need this overload; the steps are the same.
template <class R, class... A>
void Bindings::add(std::string_view name, R (App::*method)(A...) const, ArgLimits limits) {
  const App* app = app_;
  addHandler(name, binding::handlerFor<R, A...>(std::string(name), limits, [app, method](auto&&... args) -> R {
               return (app->*method)(std::forward<decltype(args)>(args)...);
             }));
}

// Registering a name again replaces the earlier handler without complaint, so the last
// registration wins.
void Bindings::addHandler(std::string_view name, Handler handler) {
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

// The name counts as registered: has() returns true for it and names() lists it. The handler
// ignores its arguments, so a call fails with this text whatever is passed, never with
// BadArguments.
void Bindings::unavailable(std::string_view name) {
  addHandler(name, [text = std::string(name) + " is not available yet"](const core::Json&) {
    return CallResult::failure(CallResult::Kind::Failed, text);
  });
}

// Looks the handler up by exact name, runs it, and then rewords failures for display. An unknown
// name returns early and skips the rewording.
CallResult Bindings::call(std::string_view op, const core::Json& args) const {
  auto it = handlers_.find(op);
  if (it == handlers_.end()) {
    return CallResult::failure(CallResult::Kind::UnknownOperation, "unknown operation " + core::quote(op));
  }
  // Operations report failures as values; anything thrown is a fault, kept inside the call.
  CallResult result;
  // Argument errors do not reach this catch, because the handler turns BadArgument into a
  // BadArguments result itself. What arrives here was thrown by the operation or while its result
  // was being serialised.
  try {
    result = it->second(args);
  } catch (const std::exception& e) {
    result = CallResult::failure(CallResult::Kind::Failed, std::string(op) + ": " + core::clipText(e.what()));
  }
  // BadArguments results keep their exact text; Failed ones, including those built from an
  // exception just above, go through userErrorText.
  if (result.kind == CallResult::Kind::Failed) {
    if (auto shown = userErrorText(result.error); shown != result.error) {
      // Logged before the assignment below, which overwrites the original text; afterwards the log
      // is the one place here that still has it. When the wording is unchanged nothing is logged.
      logging::Component("ui").warn("operation failed", {{"op", op}, {"err", result.error}});
      result.error = std::move(shown);
    }
  }
  return result;
}

// Text front end to call(): parses the arguments, then dispatches.
CallResult Bindings::callText(std::string_view op, std::string_view argsJson) const {
  // Checked before parsing, so a misspelt operation is reported as unknown even if its arguments
  // are malformed too. The null value is never read, as call() returns before running a handler.
  if (!has(op)) return call(op, core::Json());
  // Blank text means no arguments, so an operation without parameters can be called with "". One
  // that takes a single parameter answers "expected 1 argument(s), got 0".
  if (argsJson.find_first_not_of(" \t\r\n") == std::string_view::npos) return call(op, core::Json::array());
  auto args = core::parseJson(argsJson, {.maxValues = kMaxArgumentValues});
  if (!args) {
    return CallResult::failure(CallResult::Kind::BadArguments,
                               std::string(op) + ": arguments are not valid JSON: " + args.error().message());
  }
  // Valid JSON that is not an array, such as {} or 5, gets this far and is rejected by the
  // handler.
  return call(op, *args);
}

bool Bindings::has(std::string_view op) const { return handlers_.contains(op); }

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

// The returned table holds the address of app, which must outlive it. The strings are the names
// callers pass to call(), so changing one breaks its callers even though the code still compiles.
Bindings makeBindings(App& app) {
  Bindings b(app);

  // ---- lifecycle
  b.add("AppVersion", &App::AppVersion);
  b.add("QuitAfterStoppingRecording", &App::QuitAfterStoppingRecording);

  // ---- sessions
  b.add("StartSession", &App::StartSession);
  b.add("StartSessionForMinutes", &App::StartSessionForMinutes);
  b.add("StartRecording", &App::StartRecording);
  b.add("StopSession", &App::StopSession);
  b.add("IsCaptureActive", &App::IsCaptureActive);
  b.add("GetCaptureStatus", &App::GetCaptureStatus);
  b.add("GetSessionNotices", &App::GetSessionNotices);
  b.add("GetInterruptedInterview", &App::GetInterruptedInterview);
  b.add("FinishInterruptedInterview", &App::FinishInterruptedInterview);
  b.add("ContinueInterruptedInterview", &App::ContinueInterruptedInterview);

  // ---- live pipeline and recording-only capture
  b.add("UpdateLiveSTT", &App::UpdateLiveSTT);
  b.add("GetRecordingOutputInfo", &App::GetRecordingOutputInfo);
  b.add("ToggleRecordingPause", &App::ToggleRecordingPause);
  b.add("IsRecordingPaused", &App::IsRecordingPaused);
  b.add("GetSessionClock", &App::GetSessionClock);
  b.add("SetMicMuted", &App::SetMicMuted);
  b.add("IsMicMuted", &App::IsMicMuted);

  // ---- sound check and speech-to-text test
  b.add("StartSoundCheck", &App::StartSoundCheck);
  b.add("StopSoundCheck", &App::StopSoundCheck);
  b.add("PlaySoundCheck", &App::PlaySoundCheck);
  b.add("StopSoundCheckPlayback", &App::StopSoundCheckPlayback);
  b.add("GetSoundCheckRecording", &App::GetSoundCheckRecording);
  b.add("HasSoundCheckRecording", &App::HasSoundCheckRecording);
  b.add("IsSoundCheckActive", &App::IsSoundCheckActive);
  b.add("IsSoundCheckPlaybackActive", &App::IsSoundCheckPlaybackActive);
  b.add("StartSTTTest", &App::StartSTTTest);
  b.add("StopSTTTest", &App::StopSTTTest);
  b.add("IsSTTTestActive", &App::IsSTTTestActive);

  // ---- diagnostics and analytics
  b.add("GetLogsBundleText", &App::GetLogsBundleText);
  b.add("ExportLogsBundle", &App::ExportLogsBundle);
  b.add("TrackUIEvent", &App::TrackUIEvent);

  // ---- settings
  b.add("GetAppSettings", &App::GetAppSettings);
  b.add("SaveAppSettings", &App::SaveAppSettings);
  b.add("ListAudioSources", &App::ListAudioSources);

  // ---- calls
  b.add("GetActiveCall", &App::GetActiveCall);
  b.add("ListEndedCalls", &App::ListEndedCalls);
  b.add("GetCall", &App::GetCall);
  b.add("GetLiveTranscript", &App::GetLiveTranscript);
  b.add("GetCallTranscript", &App::GetCallTranscript);
  b.add("SearchTranscripts", &App::SearchTranscripts);
  b.add("RenameCall", &App::RenameCall);
  b.add("UpdateCallProfile", &App::UpdateCallProfile);
  b.add("ActiveCallLanguage", &App::ActiveCallLanguage);
  b.add("ExportCallAudio", &App::ExportCallAudio);
  b.add("ExportCallTranscript", &App::ExportCallTranscript);

  // ---- marks and notes
  b.add("AddCallMark", &App::AddCallMark);
  b.add("ListCallPauses", &App::ListCallPauses);
  b.add("ListCallMarks", &App::ListCallMarks);
  b.add("UpdateCallMark", &App::UpdateCallMark);
  b.add("DeleteCallMark", &App::DeleteCallMark);
  b.add("GetCallNotes", &App::GetCallNotes);
  // Passes its own ArgLimits in place of the default; decodeArg applies maxText to each string
  // argument separately, not to their total.
  b.add("SaveCallNotes", &App::SaveCallNotes, kDocumentArgs);

  // ---- speakers
  b.add("GetSpeakerState", &App::GetSpeakerState);
  b.add("ConfirmRespondentSpeaker", &App::ConfirmRespondentSpeaker);
  b.add("ListCallSpeakers", &App::ListCallSpeakers);
  b.add("UpdateCallSpeakerRoles", &App::UpdateCallSpeakerRoles);

  // ---- interview guide
  b.add("GetProjectGuide", &App::GetProjectGuide);
  b.add("SaveProjectGuide", &App::SaveProjectGuide, kDocumentArgs);
  b.add("MoveCallGuide", &App::MoveCallGuide);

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
  b.add("UploadCallToVelmora", &App::UploadCallToVelmora);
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
