// The application object: every exported operation of the interface is a method
// here, and every event to the interface leaves through the stored Shell.
//
// Locks: `mu` guards the session fields and is never held across I/O, store
// calls or emission; `stopMu`, then `finalizeMu`, are taken before `mu` and
// `recorderMu`; a start takes `recorderMu` and `mu` together (scoped_lock) to hand
// over its recorder and store at once; the other mutexes are independent leaf
// locks. Hot-path flags are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "app/sync_records.hpp"
#include "audio/capturer.hpp"
#include "audio/sources.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "core/process.hpp"
#include "core/wait_group.hpp"
#include "events/payloads.hpp"
#include "logging/logger.hpp"
#include "storage/call_marks.hpp"
#include "storage/guide_document.hpp"
#include "storage/projection.hpp"
#include "storage/projects.hpp"
#include "storage/records.hpp"
#include "storage/speaker_ids.hpp"
#include "storage/suggestions.hpp"
#include "storage/tracker.hpp"

namespace storage {
class SQLiteStore;
}
namespace audio {
class SessionRecorder;
}
namespace stt {
class AssemblyAIClient;
}
namespace velmora {
class Client;
struct DeviceAuthorization;
struct Folder;
}  // namespace velmora
namespace livesync {
struct Deps;
}

namespace app {

struct PipelineHooks;

using core::Result;
using core::Status;

// "no database yet — start a session first": a store operation before any database exists.
const core::Error& ErrNoDatabaseYet();
// "the interview is no longer interrupted": it ended, or a session of this process holds it.
core::Error errNotInterrupted();
// The file of a call's recording for upload: empty when the call has no audio or the
// file is gone; "recording file inaccessible: %w" for other failures.
Result<std::string> callAudioPath(const storage::CallDetail& call);
// Copies src to a new or truncated dst (mode 0666 before the umask).
Status copyFile(const std::string& src, const std::string& dst);

// The effective configuration of a session: the environment with the stored settings row over it.
Result<config::Config> LoadEffective(core::Clock& clock = core::systemClock());

// ---- interview guide helpers (the upload notes use the last three)
// The guide rescaled to `minutes`, or the text unchanged when it cannot be rescaled.
std::string scaleCallGuide(std::string_view text, int minutes);
// "## Star quotes", an empty line, then "- <quote>" per starred quote (white space
// collapsed); empty when no starred quote has text.
std::string formatStarQuotes(const std::vector<storage::Evidence>& evidence);
// "## Marked moments", an empty line, then "- [mm:ss] <note>" per mark ("Marked moment"
// without a note); empty without marks.
std::string formatMarks(const std::vector<storage::CallMark>& marks);
// Both trimmed, joined by an empty line when both have text.
std::string joinGuideNotes(std::string_view a, std::string_view b);

// The window title: "Velmora Live [branch]" inside a git checkout on a branch, else "Velmora Live".
std::string appTitle();
std::string appTitleFromBranch(std::string_view gitOutput);
// The build version trimmed, or "dev" when it is blank.
std::string versionText(std::string_view baked);

// Allows one emission per 100 ms; the first call of a new gate is always allowed.
class LevelEmitGate {
 public:
  explicit LevelEmitGate(core::Clock& clock = core::systemClock()) : clock_(clock) {}
  bool allow();

 private:
  core::Clock& clock_;
  std::mutex mu_;
  bool emitted_ = false;
  core::WallClock::time_point lastEmit_;
};

// ---- cloud account records (JSON towards the interface)
struct VelmoraDeviceFlow {
  std::string UserCode, VerificationURI, VerificationURIComplete;
  std::string ExpiresAt;  // UTC, RFC 3339 with whole seconds
  int PollAfterSeconds = 0;
};
void to_json(core::Json& j, const VelmoraDeviceFlow& v);

// State "connected", "disconnected", "authorization_pending", "expired" or "access_denied".
struct VelmoraAccountStatus {
  std::string State;
  bool Connected = false;
  std::string Username, Plan, WebURL, Target, BaseURL;
  std::string UserCode, ExpiresAt;
  int PollAfterSeconds = 0;
  std::string VerificationURI, VerificationURIComplete;
};
void to_json(core::Json& j, const VelmoraAccountStatus& v);

// ---- sessions and their pipelines
//
// A session task receives a SessionRun: the session's own cancellation (a child of
// the application's context), its canceller, the id that claimed the capture slot,
// when it started, and the configuration resolved at start (language and model of
// the call, and for a live session the proxy address and authorisation). Whatever
// kind of pipeline runs, it ends with clearSession(run.sessionID), which finalises
// the call when the session was not stopped first.
struct SessionRun {
  core::Context ctx;
  core::Canceler cancel;
  int64_t sessionID = 0;
  core::WallClock::time_point base;
  config::Config cfg;
  int64_t callID = 0;
  // This run's segment of the call's recording, opened by the start; the session's
  // close closes it. recordingBaseMs: where the run starts in the call's recording.
  std::shared_ptr<audio::SessionRecorder> recorder;
  std::string recordingPath;
  double recordingBaseMs = 0;
};

// One capture-and-record run: the recording-only session (storeOnApp: the recorder is
// handed to the session and capture restarts after failures) or the sound check
// (one-shot: a capture failure ends it, and it closes its own recorder).
struct CaptureOnlyHooks {
  std::function<void(double systemPct, double micPct)> onLevels;  // optional
  std::string audioPath;
  std::string logLabel;
  std::function<void()> onEchoHeard;  // optional: the microphone hears the system audio
  bool storeOnApp = false;
  // storeOnApp: the session's open recorder (audioPath is then only logged).
  std::shared_ptr<audio::SessionRecorder> recorder;
};

// The recording format described for the settings screen.
struct RecordingOutputInfo {
  std::string Format, Extension, DisplayName, Reason;
  bool HasFFmpeg = false, HasFFprobe = false;
  std::string FFmpegPath;
};
void to_json(core::Json& j, const RecordingOutputInfo& v);

struct SoundCheckResult {
  double DurationSec = 0;
  bool HasRecording = false;
  bool EchoHeard = false;  // the microphone heard the call audio (speakers, not headphones)
};
void to_json(core::Json& j, const SoundCheckResult& v);
// Whether `path` holds a usable check recording, and its duration (`storedSeconds`
// when known, else derived from a WAV file's size).
SoundCheckResult soundCheckResultFor(const std::string& path, double storedSeconds);

// A call a crash left active, as the interface offers it to be finished or continued.
struct InterruptedInterview {
  int64_t CallID = 0, ProjectID = 0;
  std::string ProjectName, CallName, StartedAt;
  int64_t RecordedMs = 0;  // the length of what its runs recorded
  int64_t Lines = 0;       // transcript lines stored
  bool RecordingOnly = false;
};
void to_json(core::Json& j, const InterruptedInterview& v);

// An error of one pipeline task, tagged with the task's name ("capture").
struct PipelineWorkerErr {
  std::string worker;
  std::optional<core::Error> err;
};
core::Error pipelineWorkerError(std::string worker, std::optional<core::Error> err);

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
  bool shouldBlockQuit();

  // ---- events
  void emitError(std::string_view message);
  // A live line at `offsetMs` of the call's recording; `batchID` is the stored line's id
  // (empty for a partial line or a line that was not stored).
  void emitTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                      std::string batchID, int64_t offsetMs);
  void emitTestTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                          int64_t offsetMs);
  void emitSessionNotice(std::string_view kind, bool down, std::string_view message);
  void emitAudioLevels(double systemPct, double micPct);
  // Emits `event` with `payload` once the shell is attached; silently skipped before.
  template <class Payload>
  void emit(std::string_view event, const Payload& payload);
  void emitNoPayload(std::string_view event);
  bool hasShell() const { return shell_.load() != nullptr; }
  Shell* shellHandle() const { return shell_.load(); }
  // The path the user picks in the shell's save dialog; empty when cancelled.
  Result<std::string> askSavePath(std::string_view title, std::string_view suggestedName,
                                  const std::vector<FileFilter>& filters);

  // The session logger: component plus the current call, session and project ids.
  logging::Logger sessionLogger(std::string_view component);
  // The researcher-facing label of a live transcript line.
  std::string formatSpeakerLabelForUI(const storage::BatchSpeakerMeta& meta);

  // ---- settings
  Result<config::AppSettingsView> GetAppSettings();
  Status SaveAppSettings(const config::AppSettingsPayload& payload);
  // The configuration of a check or test: settings on screen, not yet saved, over the environment.
  Result<config::Config> effectiveConfigFromPayload(const config::AppSettingsPayload& payload);
  // Where browser-mode saves go: the stored setting, else EXPORT_DIR, else ~/Downloads.
  std::string exportDirectory();

  // ---- sessions
  Status StartSession(int64_t projectID, bool forceNewCall, std::string_view language);
  // minutes is clamped into 0..240; 0 keeps the guide's own length.
  Status StartSessionForMinutes(int64_t projectID, bool forceNewCall, std::string_view language, int minutes);
  Status StartRecording(int64_t projectID, bool forceNewCall);
  // Stops whatever session runs and returns once its call is finalised.
  void StopSession();
  bool IsCaptureActive();
  // The capture status last announced, for a page that opens after it was.
  events::CaptureStatusPayload GetCaptureStatus();
  // Stops the session, then allows the window to close and asks the shell to quit.
  void QuitAfterStoppingRecording();

  // ---- interrupted interviews (interrupted.cpp)
  // The latest call a crash left active (no session of this process holds it), or null.
  Result<std::optional<InterruptedInterview>> GetInterruptedInterview();
  // Ends it as it is: its runs joined into its recording, its transcript materialised.
  Status FinishInterruptedInterview(int64_t callID);
  // Resumes it in a new session that records a new run of it.
  Status ContinueInterruptedInterview(int64_t callID);
  // "session", "stt-test" or "sound-check": fails when another kind holds the audio.
  Status ensurePipelineIdle(std::string_view kind);
  Status ensureNoPipelineConflict(bool isTest);
  // Releases the session's fields if `sessionID` is still current and finalises its call.
  void clearSession(int64_t sessionID);
  // The capture status the interface shows for a configuration.
  void emitCaptureStatus(const config::Config& cfg, std::string_view sttStatus, int64_t latencyMs,
                         std::string_view message);
  void emitStoppedStatus(std::string_view message = "Session stopped");
  void announceCaptureStatus(events::CaptureStatusPayload status);
  // True when the transcript inserts in flight ended within `limit`.
  bool waitPendingCommits(std::chrono::milliseconds limit);
  // Hands a session's open recorder to the session's close.
  void setSessionRecorder(std::shared_ptr<audio::SessionRecorder> rec, std::string recordingRel, int64_t sessionID);

  // ---- live transcription (pipeline_live.cpp, stt_proxy_binding.cpp, stt_test.cpp)
  // Binds the cloud speech-to-text proxy for the call ("call-<id>"), filling cfg's
  // proxy address and authorisation; runs the live session task.
  Status bindLiveSession(const core::Context& sessionCtx, config::Config& cfg, int64_t callID);
  void runPipeline(SessionRun run);
  // Capture, recording, catch-up buffer and speech-to-text until ctx ends; fails only
  // when the recording cannot be opened.
  Status runAudioPipeline(const core::Context& ctx, const PipelineHooks& hooks, const config::Config& cfg);
  // Stores a committed turn in the session's store and returns its batch id (empty when
  // nothing was stored: the session is stopping, or the insert failed).
  std::string storeTranscriptBatch(std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs);
  // A live-session lease named `name`; starts the lease task that renews it until ctx ends.
  Status bindSTTProxy(const core::Context& ctx, config::Config& cfg, std::string_view name);
  void keepLiveLease(const core::Context& ctx, velmora::Client& client, const std::string& leaseID);
  // Saves the speech-to-text settings and hands them to the running client.
  Status UpdateLiveSTT(const config::AppSettingsPayload& payload, std::string_view language);
  void setLiveSTT(std::shared_ptr<stt::AssemblyAIClient> client);
  Status StartSTTTest(const config::AppSettingsPayload& payload, std::string_view language);
  void StopSTTTest();
  bool IsSTTTestActive();
  void clearSTTTest();
  // The check (sound check or speech-to-text test) heard the call audio in the microphone.
  void markCheckEchoHeard();

  // ---- recording-only capture
  void runRecordingPipeline(SessionRun run);
  Status runCaptureOnly(const core::Context& ctx, const CaptureOnlyHooks& hooks, const config::Config& cfg);
  Status ToggleRecordingPause();
  bool IsRecordingPaused();
  Status SetMicMuted(bool muted);
  bool IsMicMuted();
  RecordingOutputInfo GetRecordingOutputInfo();

  // ---- sound check
  Status StartSoundCheck(const config::AppSettingsPayload& payload);
  Result<SoundCheckResult> StopSoundCheck();
  SoundCheckResult GetSoundCheckRecording();
  bool HasSoundCheckRecording();
  bool IsSoundCheckActive();
  Status PlaySoundCheck();
  void StopSoundCheckPlayback();
  bool IsSoundCheckPlaybackActive();

  // ---- audio sources
  // The sources the settings screen offers: the default output, the default microphone, every device.
  Result<std::vector<audio::SourceOption>> ListAudioSources();

  // ---- cloud account
  // The cached client of the active target (built on first use).
  Result<std::shared_ptr<velmora::Client>> velmoraAPI();
  // Forgets the cached client and any pending login (the target changed).
  void resetVelmoraClient();
  Result<VelmoraDeviceFlow> StartVelmoraDeviceFlow();
  // Starts the login and opens its page in the user's browser.
  Result<VelmoraDeviceFlow> ConnectVelmora();
  Result<VelmoraAccountStatus> PollVelmoraConnect();
  Result<VelmoraAccountStatus> GetVelmoraAccountStatus();
  Status DisconnectVelmora();

  // ---- cloud sync: the pull loop, projects, pushes and uploads
  // Starts the pull loop for the life of ctx.
  void startLiveSync(const core::Context& ctx);
  // One pull in the background (120 s limit); "livesync:pulled" when it succeeds.
  void pullLiveSyncNow();
  Result<storage::LiveSyncStatus> GetLiveSyncStatus();
  // The cached client and whether an account is connected (this may refresh the token).
  Result<std::pair<std::shared_ptr<velmora::Client>, bool>> liveSyncClient(const core::Context& ctx);
  // The client of a connected account; velmora::ErrNotConnected otherwise.
  Result<std::shared_ptr<velmora::Client>> requireOnlineLiveSync(const core::Context& ctx);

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

  Result<VelmoraUploadResult> UploadCallAudioToCore(int64_t callID, std::string_view title);
  Result<VelmoraUploadResult> SyncInterview(int64_t callID);
  Result<LiveSyncPushResult> SyncResearchBatch(int64_t projectID);
  Result<LiveSyncPushResult> SyncAllUnsynced();
  Result<QuestionPackView> ReplaceQuestionPack(int64_t projectID, std::vector<storage::CoreQuestion> questions,
                                               int64_t expectedVersion);
  Result<VelmoraUploadResult> UploadCallToVelmora(int64_t callID, std::string_view title, std::string_view description,
                                                  std::string_view folderID, std::string_view folderName);
  Result<std::vector<velmora::Folder>> ListVelmoraFolders();

  // ---- store (calls, speakers, transcript)
  // The session's open store, empty when no session runs.
  std::shared_ptr<storage::SQLiteStore> currentStore();
  void setStore(std::shared_ptr<storage::SQLiteStore> s);
  // Runs fn on the session's store, or else on a short-lived store over the existing
  // database file; ErrNoDatabaseYet when there is no such file.
  Status withStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  // As withStore for reads the interface makes before the first session: without a
  // database file fn does not run and the result is success (the caller's empty value).
  Status withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn);
  // One value read or written through withStore: fn(store) returns a Result<T>.
  template <class F>
  auto fromStore(F&& fn) -> decltype(fn(std::declval<storage::SQLiteStore&>())) {
    decltype(fn(std::declval<storage::SQLiteStore&>())) out = core::fail("store not reached");
    auto st = withStore([&](storage::SQLiteStore& s) -> Status {
      out = fn(s);
      return core::ok();
    });
    if (!st) return core::fail(st.error());
    return out;
  }

  Result<storage::ActiveCallPayload> GetActiveCall();
  Result<std::vector<storage::EndedCallSummary>> ListEndedCalls();
  Result<storage::CallDetail> GetCall(int64_t callID);
  // Marks and notes kept with a call. A negative offset marks the running session's
  // current moment in its recording.
  Result<storage::CallMark> AddCallMark(int64_t callID, int64_t offsetMs, std::string_view note);
  Result<std::vector<storage::CallMark>> ListCallMarks(int64_t callID);
  Result<storage::CallMark> UpdateCallMark(int64_t id, std::string_view note);
  Status DeleteCallMark(int64_t id);
  Result<std::string> GetCallNotes(int64_t callID);
  Status SaveCallNotes(int64_t callID, std::string_view text);
  Status UpdateCallProfile(int64_t callID, std::string_view profileJSON);
  std::string ActiveCallLanguage();
  // The path the user saved the call's recording to; empty when the dialog was cancelled.
  Result<std::string> ExportCallAudio(int64_t callID);
  // The file of the call's recording for the interface's player: the call's own
  // recording inside the recordings folder only.
  Result<std::string> CallRecordingFile(int64_t callID);
  // The path the transcript was saved to as "md", "txt", "srt" or "vtt"; empty when cancelled.
  Result<std::string> ExportCallTranscript(int64_t callID, std::string_view format);
  Result<std::vector<events::TranscriptPayload>> GetLiveTranscript(int limit);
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
  // The notes template of the call's guide snapshot.
  Result<std::string> callNotesTemplate(int64_t callID);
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
  void goBackground(std::function<void(const core::Context&)> fn);

  // quitState values.
  static constexpr int32_t kQuitNormal = 0, kQuitStopping = 1, kQuitAllowed = 2;

 protected:
  void emitJson(std::string_view event, const core::Json& payload);
  // Emits a line: its id is `id`, else "utt-N" for a committed line and "partial" for a partial one.
  void emitTranscriptLine(std::string_view event, std::string_view text, std::string speaker, std::string id,
                          int64_t offsetMs, std::string speakerID = "");
  Result<std::string> cachedProjectGuide(int64_t projectID);
  void cacheProjectGuide(int64_t projectID, std::string_view guide);

  struct StartRequest {
    int64_t projectID = 0;
    bool forceNew = false;
    std::string language;
    bool recordingOnly = false;
    int guideMinutes = 0;
    // An interrupted call to resume; otherwise a new call is started.
    int64_t continueCallID = 0;
  };
  Status startSession(const StartRequest& req);
  // Ids of the session a close belongs to.
  struct SessionTag {
    int64_t sessionID = 0, callID = 0, batchID = 0;
    std::string recordingsDir;
  };
  void closeStore(std::shared_ptr<storage::SQLiteStore> s, SessionTag tag);
  // Joins the call's runs into its recording, stores its path, ends the call and then
  // removes the segments; failures are logged, and those of the join reported. The
  // stored path (empty without audio), or the error that kept the call from ending.
  Result<std::string> endCallWithRecording(storage::SQLiteStore& s, int64_t callID, const std::string& dir,
                                           const logging::Logger& log);
  // Ends every active call with its recording (calls a crash left behind: no session
  // of this process runs them while a start holds finalizeMu).
  Status finishInterruptedCalls(storage::SQLiteStore& s, const std::string& dir);
  Status finishInterruptedCall(storage::SQLiteStore& s, int64_t callID, const std::string& dir);
  // The call this process's session holds: 0 when none runs, -1 while a start has not
  // picked its call yet. Callers hold finalizeMu: a call that a stop was finalising is
  // ended by then.
  int64_t sessionCallID();
  // Takes the session's recorder and its path if it belongs to `sessionID`.
  std::pair<std::shared_ptr<audio::SessionRecorder>, std::string> takeSessionRecorder(int64_t sessionID);
  Status captureResilient(const core::Context& ctx, audio::ChunkQueue& queue, audio::SessionRecorder& rec,
                          const audio::SessionCapturerOptions& opts);
  Status captureOneShot(const core::Context& ctx, audio::ChunkQueue& queue, audio::SessionRecorder& rec,
                        const audio::SessionCapturerOptions& opts);

  core::Clock* clock_;
  core::Context appCtx_;
  core::Canceler cancelApp_;
  std::atomic<Shell*> shell_{nullptr};
  core::WaitGroup background_;

  // ---- guarded by mu
  std::mutex mu;
  core::Canceler cancel;  // set exactly while a session captures
  core::WallClock::time_point sessionBase;
  int64_t sessionID = 0;
  int64_t activeBatchID = 0;
  int64_t activeCallID = 0;
  std::shared_ptr<storage::SQLiteStore> store;
  int64_t utteranceID = 0;
  std::string recordingsDir;
  core::WallClock::time_point lastAudioLevelLog;
  events::CaptureStatusPayload lastCaptureStatus;

  core::WaitGroup pendingCommits;

  // ---- guarded by recorderMu
  std::mutex recorderMu;
  std::shared_ptr<audio::SessionRecorder> recorder;
  std::string recordingRel;
  int64_t recorderSessionID = 0;  // the session whose close owns `recorder`
  int64_t recorderCallID = 0;
  double recorderBaseMs = 0;  // where the run's recorder starts in its call's recording

  // ---- atomics read on hot paths
  std::atomic<bool> micMuted{false};
  std::atomic<bool> reduceEcho{true};  // set from the settings at each capture start and by live changes
  std::atomic<bool> recordingPaused{false};
  std::atomic<bool> recordingOnly{false};
  std::atomic<int32_t> quitState{kQuitNormal};

  std::mutex stopMu;  // serialises stops; guards no field
  // Held by a stop or a session's end from taking the session's store until its call is
  // finalised, and by a start while it picks its call and opens its recording: a start
  // never resumes or ends a call that a session of this process is still closing.
  // Recursive: a start that fails hands its clean-up to clearSession.
  std::recursive_mutex finalizeMu;

  std::mutex liveSTTMu;
  std::shared_ptr<stt::AssemblyAIClient> liveSTT;

  std::mutex testMu;
  core::Canceler testCancel;

  std::mutex soundCheckMu;
  core::Canceler soundCheckCancel;
  std::string soundCheckPath;
  double soundCheckDurationSec = 0;
  bool soundCheckEchoHeard = false;  // the check's microphone heard the call audio

  std::mutex soundCheckPlayMu;
  std::shared_ptr<core::Process> soundCheckPlayCmd;

  // ---- cloud sync
  livesync::Deps liveSyncDeps();
  // Runs the database at the configured path, created when missing, through fn.
  Status withCreatedStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  Result<VelmoraUploadResult> uploadCallAudioToCore(int64_t callID, std::string_view title);
  Result<LiveSyncPushResult> syncResearchBatch(int64_t projectID);
  Status pushLocalQuestionPackIfCoreEmpty(const core::Context& ctx, storage::SQLiteStore& store, int64_t projectID,
                                          std::string_view folderID);
  void emitVelmoraUploadProgress(std::string_view stage, int percent);
  bool liveSyncOnStartup_ = false;
  core::WaitGroup liveSyncTasks_;  // the loop and immediate pulls; joined before App goes away

  // ---- transcript search
  // Starts indexing, in the background, the lines the configured database stored
  // before it had a search index; once per database file and process.
  void ensureSearchIndex();
  std::mutex searchIndexMu;
  std::set<std::string> searchIndexedPaths;  // guarded by searchIndexMu

  std::mutex velmoraMu;
  std::shared_ptr<velmora::Client> velmoraClient;
  std::string velmoraClientTarget;
  std::shared_ptr<const velmora::DeviceAuthorization> velmoraDevice;
  core::WallClock::time_point velmoraDeviceExpiresAt;

  friend class AppTestAccess;
};

}  // namespace app
