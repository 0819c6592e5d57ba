// The application object: every exported operation of the interface is a method
// here (the bindings table calls them), handing over to the service that owns the
// area: sessions, account, sync, or the store access; the tracker, projects,
// calls and guide operations are thin functions over the store. App holds no lock
// of its own; each service keeps its own (see src/app/README.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/call_audio.hpp"
#include "app/guide_text.hpp"
#include "app/services/account_service.hpp"
#include "app/services/background.hpp"
#include "app/services/event_sink.hpp"
#include "app/services/search_service.hpp"
#include "app/services/session_service.hpp"
#include "app/services/store_access.hpp"
#include "app/services/sync_service.hpp"
#include "app/shell.hpp"
#include "audio/sources.hpp"
#include "storage/call_marks.hpp"
#include "storage/guide_document.hpp"
#include "storage/projection.hpp"
#include "storage/projects.hpp"
#include "storage/suggestions.hpp"
#include "storage/tracker.hpp"

namespace velmora {
struct Folder;
}

namespace app {

namespace tracker {
struct Host;
}

// The effective configuration of a session: the environment with the stored settings row over it.
Result<config::Config> LoadEffective(core::Clock& clock = core::systemClock());
// The configuration of a check or test: settings on screen, not yet saved, over the environment.
Result<config::Config> effectiveConfigFromPayload(const config::AppSettingsPayload& payload);

// The window title: "Velmora Live [branch]" inside a git checkout on a branch, else "Velmora Live".
std::string appTitle();
std::string appTitleFromBranch(std::string_view gitOutput);
// The build version trimmed, or "dev" when it is blank.
std::string versionText(std::string_view baked);

struct AppOptions {
  core::Clock* clock = &core::systemClock();
  // The start-up hook starts the cloud pull loop (the program does; tests opt in).
  bool liveSync = false;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- shell hooks
  void startup(Shell* shell);
  void shutdown();
  // True keeps the window open.
  bool beforeClose();

  // ---- lifecycle operations
  std::string AppVersion() const;

  // Emits `event` with `payload` once the shell is attached; silently skipped before.
  template <class Payload>
  void emit(std::string_view event, const Payload& payload) {
    events_.emit(event, payload);
  }
  void emitNoPayload(std::string_view event) { events_.emitNoPayload(event); }
  bool hasShell() const { return events_.attached(); }
  Shell* shellHandle() const { return events_.shell(); }
  // ---- session events (SessionService)
  void emitError(std::string_view message) { sessions_.emitError(message); }
  // A live line at `offsetMs` of the call's recording; `batchID` is the stored line's id
  // (empty for a partial line or a line that was not stored).
  void emitTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                      std::string batchID, int64_t offsetMs) {
    sessions_.emitTranscript(event, text, meta, std::move(batchID), offsetMs);
  }
  void emitTestTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                          int64_t offsetMs) {
    sessions_.emitTestTranscript(event, text, meta, offsetMs);
  }
  void emitSessionNotice(std::string_view kind, bool down, std::string_view message) {
    sessions_.emitSessionNotice(kind, down, message);
  }
  void emitAudioLevels(double systemPct, double micPct) { sessions_.emitAudioLevels(systemPct, micPct); }
  // The session logger: component plus the current call, session and project ids.
  logging::Logger sessionLogger(std::string_view component) { return sessions_.sessionLogger(component); }
  // The researcher-facing label of a live transcript line.
  std::string formatSpeakerLabelForUI(const storage::BatchSpeakerMeta& meta) {
    return sessions_.formatSpeakerLabelForUI(meta);
  }
  // The path the user picks in the shell's save dialog; empty when cancelled.
  Result<std::string> askSavePath(std::string_view title, std::string_view suggestedName,
                                  const std::vector<FileFilter>& filters);

  // ---- quitting: blocked while a session records
  bool shouldBlockQuit() { return sessions_.shouldBlockQuit(); }
  static constexpr int32_t kQuitNormal = SessionService::kQuitNormal, kQuitStopping = SessionService::kQuitStopping,
                          kQuitAllowed = SessionService::kQuitAllowed;

  // ---- settings
  Result<config::AppSettingsView> GetAppSettings();
  Status SaveAppSettings(const config::AppSettingsPayload& payload);
  // The configuration of a check or test: settings on screen, not yet saved, over the environment.
  Result<config::Config> effectiveConfigFromPayload(const config::AppSettingsPayload& payload) {
    return app::effectiveConfigFromPayload(payload);
  }
  // Where browser-mode saves go: the stored setting, else EXPORT_DIR, else ~/Downloads.
  std::string exportDirectory();

  // ---- sessions (SessionService)
  Status StartSession(int64_t projectID, bool forceNewCall, std::string_view language) {
    return sessions_.StartSession(projectID, forceNewCall, language);
  }
  // minutes is clamped into 0..240; 0 keeps the guide's own length.
  Status StartSessionForMinutes(int64_t projectID, bool forceNewCall, std::string_view language, int minutes) {
    return sessions_.StartSessionForMinutes(projectID, forceNewCall, language, minutes);
  }
  Status StartRecording(int64_t projectID, bool forceNewCall) {
    return sessions_.StartRecording(projectID, forceNewCall);
  }
  // Stops whatever session runs and returns once its call is finalised.
  Status StopSession() { return sessions_.StopSession(); }
  bool IsCaptureActive() { return sessions_.IsCaptureActive(); }
  // The capture status last announced, for a page that opens after it was.
  events::CaptureStatusPayload GetCaptureStatus() { return sessions_.GetCaptureStatus(); }
  // What is wrong now in the running session, for a page that opens after it was told.
  std::vector<events::SessionNoticePayload> GetSessionNotices() { return sessions_.GetSessionNotices(); }
  // Stops the session, then allows the window to close and asks the shell to quit.
  void QuitAfterStoppingRecording() { sessions_.QuitAfterStoppingRecording(); }

  // ---- interrupted interviews (interrupted.cpp)
  // The latest call a crash left active (no session of this process holds it), or null.
  Result<std::optional<InterruptedInterview>> GetInterruptedInterview() { return sessions_.GetInterruptedInterview(); }
  // Ends it as it is: its runs joined into its recording, its transcript materialised.
  Status FinishInterruptedInterview(int64_t callID) { return sessions_.FinishInterruptedInterview(callID); }
  // Resumes it in a new session that records a new run of it.
  Status ContinueInterruptedInterview(int64_t callID) { return sessions_.ContinueInterruptedInterview(callID); }
  // "session", "stt-test" or "sound-check": fails when another kind holds the audio.
  Status ensurePipelineIdle(std::string_view kind) { return sessions_.ensurePipelineIdle(kind); }
  Status ensureNoPipelineConflict(bool isTest) { return sessions_.ensureNoPipelineConflict(isTest); }
  // Releases the session's fields if `sessionID` is still current and finalises its call.
  void clearSession(int64_t sessionID) { sessions_.clearSession(sessionID); }
  // The capture status the interface shows for a configuration.
  void emitCaptureStatus(const config::Config& cfg, std::string_view sttStatus, int64_t latencyMs,
                         std::string_view message) {
    sessions_.emitCaptureStatus(cfg, sttStatus, latencyMs, message);
  }
  void emitStoppedStatus() { sessions_.emitStoppedStatus(); }
  // True when the transcript inserts in flight ended within `limit`.
  bool waitPendingCommits(std::chrono::milliseconds limit) { return sessions_.waitPendingCommits(limit); }
  // Hands a session's open recorder to the session's close.
  void setSessionRecorder(std::shared_ptr<audio::SessionRecorder> rec, std::string recordingRel, int64_t sessionID) {
    sessions_.setSessionRecorder(std::move(rec), std::move(recordingRel), sessionID);
  }

  // ---- live transcription (pipeline_live.cpp, stt_proxy_binding.cpp, stt_test.cpp)
  // Binds the cloud speech-to-text proxy for the call ("call-<id>"), filling cfg's
  // proxy address and authorisation; runs the live session task.
  Status bindLiveSession(const core::Context& sessionCtx, config::Config& cfg, int64_t callID) {
    return sessions_.bindLiveSession(sessionCtx, cfg, callID);
  }
  void runPipeline(SessionRun run) { sessions_.runPipeline(std::move(run)); }
  // Capture, recording, catch-up buffer and speech-to-text until ctx ends; fails only
  // when the recording cannot be opened.
  Status runAudioPipeline(const core::Context& ctx, const PipelineHooks& hooks, const config::Config& cfg) {
    return sessions_.runAudioPipeline(ctx, hooks, cfg);
  }
  // Stores a committed turn in the session's store and returns its batch id (empty when
  // nothing was stored: the session is stopping, or the insert failed).
  std::string storeTranscriptBatch(std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
    return sessions_.storeTranscriptBatch(text, meta, offsetMs);
  }
  // A live-session lease named `name`; starts the lease task that renews it until ctx ends.
  Status bindSTTProxy(const core::Context& ctx, config::Config& cfg, std::string_view name) {
    return sessions_.bindSTTProxy(ctx, cfg, name);
  }
  void keepLiveLease(const core::Context& ctx, velmora::Client& client, const std::string& leaseID) {
    sessions_.keepLiveLease(ctx, client, leaseID);
  }
  // Saves the speech-to-text settings and hands them to the running client.
  Status UpdateLiveSTT(const config::AppSettingsPayload& payload, std::string_view language) {
    return sessions_.UpdateLiveSTT(payload, language);
  }
  void setLiveSTT(std::shared_ptr<stt::AssemblyAIClient> client) { sessions_.setLiveSTT(std::move(client)); }
  Status StartSTTTest(const config::AppSettingsPayload& payload, std::string_view language) {
    return sessions_.StartSTTTest(payload, language);
  }
  void StopSTTTest() { sessions_.StopSTTTest(); }
  bool IsSTTTestActive() { return sessions_.IsSTTTestActive(); }
  void clearSTTTest() { sessions_.clearSTTTest(); }
  // The check (sound check or speech-to-text test) heard the call audio in the microphone.
  void markCheckEchoHeard() { sessions_.markCheckEchoHeard(); }

  // ---- recording-only capture
  void runRecordingPipeline(SessionRun run) { sessions_.runRecordingPipeline(std::move(run)); }
  Status runCaptureOnly(const core::Context& ctx, const CaptureOnlyHooks& hooks, const config::Config& cfg) {
    return sessions_.runCaptureOnly(ctx, hooks, cfg);
  }
  Status ToggleRecordingPause() { return sessions_.ToggleRecordingPause(); }
  bool IsRecordingPaused() { return sessions_.IsRecordingPaused(); }
  SessionClock GetSessionClock() { return sessions_.GetSessionClock(); }
  Status SetMicMuted(bool muted) { return sessions_.SetMicMuted(muted); }
  bool IsMicMuted() { return sessions_.IsMicMuted(); }
  RecordingOutputInfo GetRecordingOutputInfo() { return sessions_.GetRecordingOutputInfo(); }

  // ---- sound check
  Status StartSoundCheck(const config::AppSettingsPayload& payload) { return sessions_.StartSoundCheck(payload); }
  Result<SoundCheckResult> StopSoundCheck() { return sessions_.StopSoundCheck(); }
  SoundCheckResult GetSoundCheckRecording() { return sessions_.GetSoundCheckRecording(); }
  bool HasSoundCheckRecording() { return sessions_.HasSoundCheckRecording(); }
  bool IsSoundCheckActive() { return sessions_.IsSoundCheckActive(); }
  Status PlaySoundCheck() { return sessions_.PlaySoundCheck(); }
  void StopSoundCheckPlayback() { sessions_.StopSoundCheckPlayback(); }
  bool IsSoundCheckPlaybackActive() { return sessions_.IsSoundCheckPlaybackActive(); }

  // ---- the session's store
  // The session's open store, empty when no session runs.
  std::shared_ptr<storage::SQLiteStore> currentStore() { return sessions_.currentStore(); }
  void setStore(std::shared_ptr<storage::SQLiteStore> s) { sessions_.setStore(std::move(s)); }

  // ---- audio sources
  // The sources the settings screen offers: the default output, the default microphone, every device.
  Result<std::vector<audio::SourceOption>> ListAudioSources();

  // ---- cloud account (AccountService)
  Result<std::shared_ptr<velmora::Client>> velmoraAPI() { return account_.api(); }
  void resetVelmoraClient() { account_.reset(); }
  Result<VelmoraDeviceFlow> StartVelmoraDeviceFlow() { return account_.startDeviceFlow(); }
  // Starts the login and opens its page in the user's browser.
  Result<VelmoraDeviceFlow> ConnectVelmora() { return account_.connect(events_.shell()); }
  Result<VelmoraAccountStatus> PollVelmoraConnect() { return account_.poll(); }
  Result<VelmoraAccountStatus> GetVelmoraAccountStatus() { return account_.status(); }
  Status DisconnectVelmora() { return account_.disconnect(); }

  // ---- cloud sync (SyncService): the pull loop, pushes and uploads
  void startLiveSync(const core::Context& ctx) { sync_.startLoop(ctx); }
  void pullLiveSyncNow() { sync_.pullNow(); }
  Result<storage::LiveSyncStatus> GetLiveSyncStatus() { return sync_.status(); }
  Result<std::pair<std::shared_ptr<velmora::Client>, bool>> liveSyncClient(const core::Context& ctx) {
    return sync_.connection(ctx);
  }
  Result<std::shared_ptr<velmora::Client>> requireOnlineLiveSync(const core::Context& ctx) {
    return sync_.requireOnline(ctx);
  }

  Result<storage::ResearchBatchSummary> CreateResearchBatch(std::string_view name);
  Result<std::vector<storage::ResearchBatchSummary>> ListResearchBatches();
  Result<std::vector<storage::ResearchBatchSummary>> ListDeletedResearchBatches();
  Result<storage::ResearchBatchDetail> GetResearchBatch(int64_t projectID);
  Result<storage::ResearchBatchSummary> UpdateResearchBatchName(int64_t projectID, std::string_view name);
  Result<storage::ResearchBatchSummary> UpdateResearchBatchGoal(int64_t projectID, int goal);
  Status DeleteResearchBatch(int64_t projectID);
  Result<storage::ResearchBatchSummary> RestoreResearchBatch(int64_t projectID);
  Result<storage::BatchHypothesis> AddBatchHypothesis(int64_t projectID, std::string_view text, int priority);
  Result<storage::BatchHypothesis> UpdateBatchHypothesis(int64_t id, std::string_view text, int priority);
  Status ArchiveBatchHypothesis(int64_t id);

  Result<VelmoraUploadResult> UploadCallAudioToCore(int64_t callID, std::string_view title) {
    return sync_.uploadCallAudio(callID, title);
  }
  Result<VelmoraUploadResult> SyncInterview(int64_t callID) { return sync_.syncInterview(callID); }
  Result<LiveSyncPushResult> SyncResearchBatch(int64_t projectID) { return sync_.syncProject(projectID); }
  Result<LiveSyncPushResult> SyncAllUnsynced() { return sync_.syncAllUnsynced(); }
  Result<QuestionPackView> ReplaceQuestionPack(int64_t projectID, std::vector<storage::CoreQuestion> questions,
                                               int64_t expectedVersion) {
    return sync_.replaceQuestionPack(projectID, std::move(questions), expectedVersion);
  }
  Result<VelmoraUploadResult> UploadCallToVelmora(int64_t callID, std::string_view title, std::string_view description,
                                                  std::string_view folderID, std::string_view folderName) {
    return sync_.uploadCallWithTranscript(callID, title, description, folderID, folderName);
  }
  Result<std::vector<velmora::Folder>> ListVelmoraFolders();

  // ---- store (calls, speakers, transcript)
  // The database through the store access (StoreAccess): the session's store, else the file.
  Status withStore(const std::function<Status(storage::SQLiteStore&)>& fn) { return store_.withStore(fn); }
  Status withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn) {
    return store_.withStoreForRead(fn);
  }
  template <class F>
  auto fromStore(F&& fn) {
    return store_.fromStore(std::forward<F>(fn));
  }
  template <class F>
  auto fromStoreForRead(F&& fn) {
    return store_.fromStoreForRead(std::forward<F>(fn));
  }
  // Reads the screens make during an interview: the session's read-only store.
  Status withReadOnlyStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
    return store_.withReadOnlyStore(fn);
  }
  template <class F>
  auto fromReadOnlyStore(F&& fn) {
    return store_.fromReadOnlyStore(std::forward<F>(fn));
  }
  // The store and the error report the tracker's and the projects' operations run through.
  tracker::Host opHost();

  Result<storage::ActiveCallPayload> GetActiveCall();
  std::string ActiveCallLanguage() { return sessions_.ActiveCallLanguage(); }
  Result<std::vector<storage::EndedCallSummary>> ListEndedCalls();
  Result<storage::CallDetail> GetCall(int64_t callID);
  // Marks and notes kept with a call. A negative offset marks the running session's
  // current moment in its recording.
  Result<storage::CallMark> AddCallMark(int64_t callID, int64_t offsetMs, std::string_view note);
  Result<std::vector<storage::CallPause>> ListCallPauses(int64_t callID);
  Result<std::vector<storage::CallMark>> ListCallMarks(int64_t callID);
  Result<storage::CallMark> UpdateCallMark(int64_t id, std::string_view note);
  Status DeleteCallMark(int64_t id);
  Result<std::string> GetCallNotes(int64_t callID);
  Status SaveCallNotes(int64_t callID, std::string_view text);
  Status RenameCall(int64_t callID, std::string_view name);
  Status UpdateCallProfile(int64_t callID, std::string_view profileJSON);
  // The path the user saved the call's recording to; empty when the dialog was cancelled.
  Result<std::string> ExportCallAudio(int64_t callID);
  // The file of the call's recording for the interface's player: the call's own
  // recording inside the recordings folder only.
  Result<std::string> CallRecordingFile(int64_t callID);
  // The path the transcript was saved to as "md", "txt", "srt" or "vtt"; empty when cancelled.
  Result<std::string> ExportCallTranscript(int64_t callID, std::string_view format);
  Result<std::vector<events::TranscriptPayload>> GetLiveTranscript(int limit);
  // Every line of a call, oldest first, shaped as the live transcript's lines are.
  Result<std::vector<events::TranscriptPayload>> GetCallTranscript(int64_t callID);
  // Transcript lines of every interview matching what the user typed, best first.
  Result<std::vector<storage::TranscriptSearchHit>> SearchTranscripts(std::string_view query, int limit);
  Result<storage::SpeakerStatePayload> GetSpeakerState();
  Status ConfirmRespondentSpeaker(std::string_view speakerID);
  Result<std::vector<storage::EditableSpeaker>> ListCallSpeakers(int64_t callID);
  Status UpdateCallSpeakerRoles(int64_t callID, std::string_view respondentID, std::string_view interviewerID);

  // ---- interview guide
  Result<std::string> GetProjectGuide(int64_t projectID);
  // Saves to the project's cloud folder and returns the guide as the cloud stored it.
  Result<std::string> SaveProjectGuide(int64_t projectID, std::string_view guideJSON);
  Result<storage::GuideCursor> MoveCallGuide(int64_t callID, int step);
  // The trimmed cloud folder id of a project; "this project is not linked yet" without one.
  Result<std::string> projectFolderID(int64_t projectID);
  // Copies the project's guide, rescaled, into a new call; never fails (problems are logged).
  void snapshotGuide(storage::SQLiteStore& store, int64_t projectID, int64_t callID, int minutes);

  // ---- hypothesis tracker and suggestions
  // Reads show empty results before any database exists; changes report failures
  // as "<Operation>: <error>" besides returning them.
  Result<storage::HypothesisSnapshot> GetHypothesesSnapshot();
  Result<std::vector<storage::Hypothesis>> ListHypothesesForCall(int64_t callID);
  Result<storage::Hypothesis> AddHypothesis(std::string_view text, int priority);
  Result<storage::Hypothesis> UpdateHypothesis(int64_t id, std::string_view text, int priority);
  Status ArchiveHypothesis(int64_t id);
  Result<std::vector<storage::Evidence>> ListEvidenceForActiveCall();
  Result<std::vector<storage::Evidence>> ListEvidenceForHypothesis(int64_t hypothesisID);
  Result<bool> ToggleEvidenceStar(int64_t evidenceID);
  Result<std::vector<storage::BatchContextLine>> GetBatchContext(std::string_view batchID);
  Result<std::optional<storage::Probe>> GetActiveProbe();
  Status RegenerateProbeVariants(int64_t hypothesisID);
  Status DismissActiveProbe(int64_t probeID);
  Status SelectHypothesisForProbe(int64_t hypothesisID);
  Status DismissChoiceSlate();
  // Always fails: the synthesis is gone; the declared result stays for the interface.
  Result<std::vector<storage::HypothesisDraft>> SynthesizeHypothesesFromNotes(std::string_view notes);
  Result<storage::SuggestionState> GetActiveSuggestion();
  Status ActOnSuggestion(std::string_view action);

  // ---- analytics and diagnostics
  // Records one interface event; never fails (problems are logged).
  Status TrackUIEvent(std::string_view name, std::string_view propsJSON);
  // All logs merged into one readable text.
  Result<std::string> GetLogsBundleText();
  // Saves the diagnostics archive where the user chooses; empty when the dialog was cancelled.
  Result<std::string> ExportLogsBundle();

  // A context that lives as long as the application; operations derive theirs from it.
  const core::Context& ctx() const { return appCtx_; }
  core::Clock& clock() const { return *clock_; }

  // Runs fn on a task of its own under the application's context; the application
  // waits for such tasks before it is destroyed.
  void goBackground(std::function<void(const core::Context&)> fn) { background_.go(std::move(fn)); }

 protected:
  App(AppOptions opts, std::pair<core::Context, core::Canceler> root);
  Result<std::string> cachedProjectGuide(int64_t projectID);
  void cacheProjectGuide(int64_t projectID, std::string_view guide);

  core::Clock* clock_;
  core::Context appCtx_;
  core::Canceler cancelApp_;
  // The services, in the order they are built: each may use the ones above it.
  Background background_;
  EventSink events_;
  StoreAccess store_;
  SearchService search_;
  AccountService account_;
  SyncService sync_;
  SessionService sessions_;

  // Starts the pull loop at start-up (AppOptions::liveSync).
  bool liveSyncOnStartup_ = false;

  friend class AppTestAccess;
};

}  // namespace app
