// The sessions service: the single capture slot and the session that holds it
// (its call, store, recorder and pipeline), recording-only capture, the sound
// check and its playback, the speech-to-text test, the live client's settings and
// auto-tune, and interviews a crash left behind. Everything that touches audio
// runs here, so the three audio users exclude one another in one place.
//
// Locks: `mu` guards the session fields and is never held across I/O, store
// calls or emission; `stopMu`, then `finalizeMu`, are taken before `mu` and
// `recorderMu`; a start takes `recorderMu` and `mu` together (scoped_lock) to hand
// over its recorder and store at once; the other mutexes are independent leaf
// locks. Hot-path flags are atomics. No lock is held while calling another service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/event_sink.hpp"
#include "app/services/store_access.hpp"
#include "app/shell.hpp"
#include "audio/capturer.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "core/process.hpp"
#include "core/wait_group.hpp"
#include "events/payloads.hpp"
#include "logging/logger.hpp"
#include "storage/records.hpp"
#include "storage/speaker_ids.hpp"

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
}

namespace app {

class AccountService;
class Background;
class TranscriptStoreWriter;
struct PipelineHooks;

using core::Result;
using core::Status;

// Kinds of session notice about the inputs: a device gone or quiet, a silent call.
inline constexpr const char* kMicrophoneNotice = "microphone";
inline constexpr const char* kCallAudioNotice = "call-audio";
inline constexpr const char* kCallAudioSilentNotice = "call-audio-silent";

// "the interview is no longer interrupted": it ended, or a session of this process holds it.
core::Error errNotInterrupted();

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
  // Free space where recordings go, and how long a recording it holds (-1: unknown).
  int64_t FreeBytes = -1, SpaceSeconds = -1;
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
// Where the running session is on its call's recording time line: what the live
// clock shows. All zero when no session runs.
struct SessionClock {
  int64_t CallID = 0;
  int64_t RecordedMs = 0;
  bool Paused = false;
};
void to_json(core::Json& j, const SessionClock& c);

struct InterruptedInterview {
  int64_t CallID = 0, ProjectID = 0;
  std::string ProjectName, CallName, StartedAt;
  int64_t RecordedMs = 0;  // the length of what its runs recorded
  int64_t Lines = 0;       // transcript lines, with those its run left unstored
  bool RecordingOnly = false;
};
void to_json(core::Json& j, const InterruptedInterview& v);

// An error of one pipeline task, tagged with the task's name ("capture").
struct PipelineWorkerErr {
  std::string worker;
  std::optional<core::Error> err;
};
core::Error pipelineWorkerError(std::string worker, std::optional<core::Error> err);

class SessionService {
 public:
  struct Deps {
    core::Clock* clock;
    core::Context appCtx;
    EventSink& events;
    Background& background;
    StoreAccess& store;
    AccountService& account;
    // The settings save (it may reset the account's client when the target changes).
    std::function<Status(const config::AppSettingsPayload&)> saveSettings;
    // Copies the project's guide, rescaled, into a new call.
    std::function<void(storage::SQLiteStore&, int64_t projectID, int64_t callID, int minutes)> snapshotGuide;
  };
  explicit SessionService(Deps deps);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // ---- events of a session
  void emitError(std::string_view message);
  // A live line at `offsetMs` of the call's recording; `batchID` is the stored line's id
  // (empty for a partial line or a line that was not stored).
  void emitTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                      std::string batchID, int64_t offsetMs);
  void emitTestTranscript(std::string_view event, std::string_view text, const storage::BatchSpeakerMeta& meta,
                          int64_t offsetMs);
  // Tells the interface of a condition (`kind`) going down with `message`, or
  // cleared; the running session keeps the conditions that are down.
  void emitSessionNotice(std::string_view kind, bool down, std::string_view message);
  // The running session's conditions that are down, in the order they went down.
  std::vector<events::SessionNoticePayload> GetSessionNotices();
  // Whether the running session's condition `kind` is down.
  bool noticeDown(std::string_view kind);
  // The notice of a session input (label "system" or "microphone") as it goes and comes back.
  void noticeInputCondition(std::string_view label, audio::InputCondition condition);
  void emitAudioLevels(double systemPct, double micPct);
  // Ids of the running session (0 without one): its call, itself and its project.
  struct SessionIds {
    int64_t callID = 0, sessionID = 0, projectID = 0;
  };
  SessionIds currentIds();
  // The session logger: component plus the current call, session and project ids.
  logging::Logger sessionLogger(std::string_view component);
  // The researcher-facing label of a live transcript line.
  std::string formatSpeakerLabelForUI(const storage::BatchSpeakerMeta& meta);

  // ---- sessions
  Status StartSession(int64_t projectID, bool forceNewCall, std::string_view language);
  // minutes is clamped into 0..240; 0 keeps the guide's own length.
  Status StartSessionForMinutes(int64_t projectID, bool forceNewCall, std::string_view language, int minutes);
  Status StartRecording(int64_t projectID, bool forceNewCall);
  // Stops whatever session runs and returns once its call is finalised.
  Status StopSession();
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
  // True when the transcript lines handed to the store writer were stored within `limit`.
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
  // Hands a committed turn to the session's store writer and returns the batch id it is
  // stored under (empty when it is not stored: the session is stopping).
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
  // Pause and resume of any session (session_pause.cpp), and its clock.
  Status ToggleRecordingPause();
  bool IsRecordingPaused();
  SessionClock GetSessionClock();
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

  // The session's open store, empty when no session runs.
  std::shared_ptr<storage::SQLiteStore> currentStore();
  // The session's read-only store for the screens' reads, empty when no session runs.
  std::shared_ptr<storage::SQLiteStore> currentReadStore();
  void setStore(std::shared_ptr<storage::SQLiteStore> s);
  // quitState values.
  static constexpr int32_t kQuitNormal = 0, kQuitStopping = 1, kQuitAllowed = 2;
  bool shouldBlockQuit();
  std::string ActiveCallLanguage();
  // Where the running session of `callID` is now in the call's recording (ms).
  Result<int64_t> recordingOffsetMs(int64_t callID);

  // ---- what the session's code reaches through the other services
  const core::Context& ctx() const { return appCtx_; }
  core::Clock& clock() const { return *clock_; }
  template <class Payload>
  void emit(std::string_view event, const Payload& payload) {
    events_.emit(event, payload);
  }
  bool hasShell() const { return events_.attached(); }
  Shell* shellHandle() const { return events_.shell(); }

 private:
  void goBackground(std::function<void(const core::Context&)> fn);
  Result<std::shared_ptr<velmora::Client>> velmoraAPI();
  Status withStore(const std::function<Status(storage::SQLiteStore&)>& fn);
  Status withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn);
  template <class F>
  auto fromStore(F&& fn) {
    return store_.fromStore(std::forward<F>(fn));
  }
  Status SaveAppSettings(const config::AppSettingsPayload& payload) { return saveSettings_(payload); }
  void snapshotGuide(storage::SQLiteStore& s, int64_t projectID, int64_t callID, int minutes) {
    snapshotGuide_(s, projectID, callID, minutes);
  }

  // Emits a line: its id is `id`, else "utt-N" for a committed line and "partial" for a partial one.
  void emitTranscriptLine(std::string_view event, std::string_view text, std::string speaker, std::string id,
                          int64_t offsetMs, std::string speakerID = "");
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
  // The store writer of a live session's lines for `callID`; its waiting lines are told as the "store" notice.
  std::shared_ptr<TranscriptStoreWriter> openLineWriter(const std::string& dbPath, int64_t callID);
  // Stores the lines a session of the call left unstored; fails when some still cannot be.
  Status storeLinesLeftUnstored(const std::string& dbPath, int64_t callID);
  // Lets the store writer store what it holds (within the commit wait), closes the
  // recorder and the store and ends the call: the first failure, after every step has
  // run. A call whose lines could not all be stored, or whose recording could not be
  // finished, stays active as an interrupted interview (its lines stay in its journal).
  Status closeStore(std::shared_ptr<storage::SQLiteStore> s, SessionTag tag,
                    std::shared_ptr<TranscriptStoreWriter> writer = nullptr);
  // Joins the call's runs into its recording, stores its path and ends the call;
  // failures are logged and reported. The stored path (empty without audio), or the
  // error that kept the call from ending (it then stays active, to be finished later).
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
  EventSink& events_;
  Background& background_;
  StoreAccess& store_;
  AccountService& account_;
  std::function<Status(const config::AppSettingsPayload&)> saveSettings_;
  std::function<void(storage::SQLiteStore&, int64_t, int64_t, int)> snapshotGuide_;

  // ---- guarded by mu
  std::mutex mu;
  core::Canceler cancel;  // set exactly while a session captures
  core::WallClock::time_point sessionBase;
  int64_t sessionID = 0;
  int64_t activeBatchID = 0;
  int64_t activeCallID = 0;
  std::shared_ptr<storage::SQLiteStore> store;
  std::shared_ptr<storage::SQLiteStore> readStore;    // the screens' reads while a session runs
  std::shared_ptr<TranscriptStoreWriter> lineWriter;  // a live session's transcript lines
  int64_t utteranceID = 0;
  std::string recordingsDir;
  core::WallClock::time_point lastAudioLevelLog;
  events::CaptureStatusPayload lastCaptureStatus;
  // The conditions that are down (kind, message) and the session they belong to.
  std::vector<std::pair<std::string, std::string>> noticesDown;
  int64_t noticesSessionID = 0;

  core::WaitGroup pendingCommits;  // transcript lines handed to the store writer, not stored yet
  core::WaitGroup pendingAudio;  // session pipelines still writing into their recording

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
  std::mutex pauseMu;  // serialises pause toggles; held before mu and the store, under no other lock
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

  friend class AppTestAccess;
};

}  // namespace app
