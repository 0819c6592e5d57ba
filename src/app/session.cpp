// The sessions service's start and stop: the single capture slot, the call a
// session records into, the mutual exclusion of session, speech-to-text test and
// sound check, and the close that finalises the call. A session records a new call, or resumes one
// a crash left behind when the user continues it (interrupted.cpp). Pipelines run
// on their own tasks (pipeline_recording.cpp, pipeline_live*.cpp) and end with
// clearSession.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/call_recording.hpp"
#include "app/services/account_service.hpp"
#include "app/services/background.hpp"
#include "app/services/store_access.hpp"
#include "app/transcript_line_journal.hpp"
#include "app/transcript_store_writer.hpp"
#include "audio/recorder.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "cost/cost.hpp"
#include "storage/store.hpp"
#include "stt/language.hpp"
#include "velmora/endpoint.hpp"

namespace app {

SessionService::SessionService(Deps deps)
    : clock_(deps.clock),
      appCtx_(std::move(deps.appCtx)),
      events_(deps.events),
      background_(deps.background),
      store_(deps.store),
      account_(deps.account),
      saveSettings_(std::move(deps.saveSettings)),
      snapshotGuide_(std::move(deps.snapshotGuide)) {}

void SessionService::goBackground(std::function<void(const core::Context&)> fn) { background_.go(std::move(fn)); }
Result<std::shared_ptr<velmora::Client>> SessionService::velmoraAPI() { return account_.api(); }
Status SessionService::withStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
  return store_.withStore(fn);
}
Status SessionService::withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn) {
  return store_.withStoreForRead(fn);
}

namespace {

constexpr auto kCommitWait = std::chrono::milliseconds(5000);
// How long a stop waits for the capture to hand over its last audio and the
// recording's writer to take it.
constexpr auto kAudioWait = std::chrono::milliseconds(5000);
constexpr int kMaxGuideMinutes = 240;

std::string sourceLabel(const config::Config& cfg) {
  return fmt::format("System: {} + Mic: {}", cfg.AudioSource, cfg.MicSource);
}

std::string sampleRateLabel(int rate) { return fmt::format("{}kHz mono PCM", rate / 1000); }

}  // namespace

// ---- status events

void SessionService::emitCaptureStatus(const config::Config& cfg, std::string_view sttStatus,
                                       int64_t latencyMs, std::string_view message) {
  announceCaptureStatus(events::CaptureStatusPayload{sourceLabel(cfg), sampleRateLabel(cfg.SampleRate),
                                                     std::string(sttStatus), latencyMs, std::string(message)});
}

void SessionService::emitStoppedStatus(std::string_view message) {
  announceCaptureStatus(events::CaptureStatusPayload{"Stopped", "16kHz mono PCM", "Idle", 0, std::string(message)});
}

// Kept as well as sent: a page that opens later asks for it rather than showing nothing.
void SessionService::announceCaptureStatus(events::CaptureStatusPayload status) {
  {
    std::lock_guard lock(mu);
    lastCaptureStatus = status;
  }
  emit(events::kCaptureStatus, status);
}

events::CaptureStatusPayload SessionService::GetCaptureStatus() {
  std::lock_guard lock(mu);
  return lastCaptureStatus;
}

// ---- mutual exclusion

Status SessionService::ensurePipelineIdle(std::string_view kind) {
  bool session, test, check;
  {
    std::lock_guard lock(mu);
    session = static_cast<bool>(cancel);
  }
  {
    std::lock_guard lock(testMu);
    test = static_cast<bool>(testCancel);
  }
  {
    std::lock_guard lock(soundCheckMu);
    check = static_cast<bool>(soundCheckCancel);
  }
  if (kind == "stt-test") {
    if (session) return core::fail("stop the live session before running an STT test");
    if (check) return core::fail("stop the sound check before running an STT test");
  } else if (kind == "sound-check") {
    if (session) return core::fail("stop the live session before recording a sound check");
    if (test) return core::fail("stop the STT test before recording a sound check");
  } else if (kind == "session") {
    // A running session is not a conflict: the start then does nothing.
    if (test) return core::fail("stop the STT test before starting a live session");
    if (check) return core::fail("stop the sound check before starting a live session");
  } else if (session || test || check) {
    return core::fail("another audio pipeline is already running");
  }
  return core::ok();
}

Status SessionService::ensureNoPipelineConflict(bool isTest) {
  return ensurePipelineIdle(isTest ? "stt-test" : "session");
}

// ---- start

Status SessionService::StartSession(int64_t projectID, bool forceNewCall, std::string_view language) {
  return startSession({projectID, forceNewCall, std::string(language), false, 0});
}

Status SessionService::StartSessionForMinutes(int64_t projectID, bool forceNewCall, std::string_view language,
                                              int minutes) {
  return startSession({projectID, forceNewCall, std::string(language), false, std::clamp(minutes, 0, kMaxGuideMinutes)});
}

Status SessionService::StartRecording(int64_t projectID, bool forceNewCall) {
  return startSession({projectID, forceNewCall, "en", true, 0});
}

Status SessionService::startSession(const StartRequest& req) {
  auto language = stt::NormalizeSTTLanguage(req.language);
  auto log = logging::Component("session").with({{"batch_id", req.projectID},
                                                   {"force_new", req.forceNew},
                                                   {"stt_language", language},
                                                   {"recording_only", req.recordingOnly}});
  if (req.projectID <= 0) {
    core::Error err("research batch id is required");
    log.warn("start rejected", {{"err", err}});
    return core::fail(err);
  }
  if (auto st = ensurePipelineIdle("session"); !st) {
    log.warn("start rejected", {{"err", st.error()}});
    return st;
  }

  SessionRun run;
  {
    std::lock_guard lock(mu);
    if (cancel) return core::ok();
    // Reset only once the slot is ours: a refused or no-op start must not unmute the
    // microphone or change the pause rules of the session already running.
    micMuted = false;
    recordingPaused = false;
    recordingOnly = req.recordingOnly;
    auto [sctx, scancel] = core::withCancel(appCtx_);
    run.ctx = sctx;
    run.cancel = scancel;
    run.sessionID = ++sessionID;
    run.base = clock_->now();
    activeBatchID = req.projectID;
    cancel = scancel;
    sessionBase = run.base;
    utteranceID = 0;
  }
  log = log.with({{"session_id", run.sessionID}});

  // Every failure from here on gives the slot back and reports itself.
  std::shared_ptr<storage::SQLiteStore> store;
  auto fail = [&](std::string_view what, const core::Error& err, logging::Attrs extra = {}) -> Status {
    extra.insert(extra.begin(), {"err", err});
    log.with(std::move(extra)).error(what);
    run.cancel();
    if (store) store->Close();
    emitError(err.message());
    clearSession(run.sessionID);
    return core::fail(err);
  };

  auto cfg = LoadEffective(*clock_);
  if (!cfg) return fail("config load failed", cfg.error());
  auto opened = storage::OpenSQLite(cfg->DBPath, storage::OpenOptions{.clock = clock_});
  if (!opened) return fail("open sqlite failed", opened.error(), {{"db_path", cfg->DBPath}});
  store = *opened;
  // A stop while starting does not interrupt the store's work: the start completes the
  // call's setup and then finalises it (below), so no half-made call is left behind.
  const auto& sctx = ctx();

  // A call being ended by a stop that is still finalising is not resumed.
  std::unique_lock finalizing(finalizeMu);
  // Only an explicit continue resumes a call: a new interview first ends the calls a
  // crash left active, with their recordings.
  const bool newCall = req.continueCallID <= 0;
  int64_t callID = req.continueCallID;
  if (newCall) {
    if (auto st = finishInterruptedCalls(*store, cfg->RecordingsDir); !st)
      return fail("finish interrupted calls failed", st.error());
    auto started = req.recordingOnly ? store->StartRecordingCall(sctx, req.projectID)
                                     : store->StartCall(sctx, req.projectID, language);
    if (!started) return fail("start call failed", started.error());
    auto resolved = store->ActiveCallIDForBatch(sctx, req.projectID);
    if (!resolved) return fail("resolve active call failed", resolved.error());
    if (!resolved->second) return fail("no active call after session start", core::Error("no active call after session start"));
    callID = resolved->first;
  } else {
    auto active = store->ActiveCallIDs(sctx);
    if (!active) return fail("lookup active call failed", active.error());
    if (std::ranges::find(*active, callID) == active->end())
      return fail("resume call failed", errNotInterrupted(), {{"call_id", callID}});
  }

  if (!req.recordingOnly) {
    if (auto guide = store->CallGuideJSON(sctx, callID); guide && guide->empty())
      snapshotGuide(*store, req.projectID, callID, req.guideMinutes);
  }
  auto callLanguage = store->GetCallSTTLanguage(sctx, callID);
  if (!callLanguage) return fail("read call language failed", callLanguage.error(), {{"call_id", callID}});
  cfg->STTLanguage = *callLanguage;
  cfg->ModelID = stt::ModelForLanguage(cfg->ModelID, *callLanguage);

  auto ep = velmora::ActiveEndpoint();
  auto seed = config::SettingsPayloadFromConfig(*cfg, ep ? ep->ID : "");
  seed.STTManualBaselineJSON = config::STTBaselineJSON(config::baselineOfConfig(*cfg));
  if (auto st = store->EnsureAppSettingsRow(sctx, seed); !st) return fail("ensure app settings failed", st.error());

  // The run's recorder and its store become the session's together: whichever close
  // takes the store (a stop right after this start, or the pipeline's end) also takes
  // the recorder. A stop that came while starting finalises the call here instead.
  auto recording = openRunRecording(cfg->RecordingsDir, callID, newCall, cfg->SampleRate);
  // The screens read beside the session's writes; without it they read through the session's store.
  auto readStore = storage::OpenReadOnlySQLite(cfg->DBPath, storage::OpenOptions{.clock = clock_});
  if (!readStore) log.warn("open read-only store failed", {{"err", readStore.error()}});
  // A continued call's writer first stores the lines its earlier run left unstored.
  if (auto st = newCall ? setAsideForeignJournal(cfg->DBPath, callID) : core::ok(); !st)
    log.warn("unstored transcript lines of another database kept in place", {{"err", st.error()}});
  auto writer = req.recordingOnly ? nullptr : openLineWriter(cfg->DBPath, callID);
  bool stopped;
  {
    std::scoped_lock both(recorderMu, mu);
    stopped = sessionID != run.sessionID || !cancel;
    if (!stopped) {
      activeCallID = callID;
      recordingsDir = cfg->RecordingsDir;
      this->store = store;
      this->readStore = readStore ? *readStore : nullptr;
      lineWriter = writer;
      if (recording) {
        recorder = recording->recorder;
        recordingRel = recording->path;
        recorderSessionID = run.sessionID;
        recorderCallID = callID;
        recorderBaseMs = recording->baseMs;
      }
    }
  }
  if (stopped) {
    if (recording) (void)recording->recorder->Close();
    (void)closeStore(store, {run.sessionID, callID, req.projectID, cfg->RecordingsDir}, writer);
    return core::ok();
  }
  if (!recording) {
    log.error("open session recording failed", {{"call_id", callID}, {"err", recording.error()}});
    run.cancel();
    emitError(recording.error().message());
    clearSession(run.sessionID);
    return core::fail(recording.error());
  }
  finalizing.unlock();
  run.callID = callID;
  run.recorder = recording->recorder;
  run.recordingPath = recording->path;
  run.recordingBaseMs = recording->baseMs;
  if (req.recordingOnly) emitCaptureStatus(*cfg, "Recording", 0, "Recording audio locally");
  else emitCaptureStatus(*cfg, "Connecting", 0, "Opening Velmora STT proxy; SQLite: " + cfg->DBPath);
  log.info("session started", {{"call_id", callID}, {"new_call", newCall}});

  if (!req.recordingOnly) {
    if (auto st = bindLiveSession(run.ctx, *cfg, callID); !st) {
      // The store is the session's now: the clean-up finalises the call.
      run.cancel();
      emitError(st.error().message());
      clearSession(run.sessionID);
      return st;
    }
  }
  run.cfg = std::move(*cfg);
  pendingAudio.add();
  goBackground([this, run = std::move(run), recording = req.recordingOnly](const core::Context&) mutable {
    if (recording) runRecordingPipeline(std::move(run));
    else runPipeline(std::move(run));
  });
  return core::ok();
}

std::shared_ptr<storage::SQLiteStore> SessionService::currentStore() {
  std::lock_guard lock(mu);
  return store;
}

std::shared_ptr<storage::SQLiteStore> SessionService::currentReadStore() {
  std::lock_guard lock(mu);
  return readStore;
}

void SessionService::setStore(std::shared_ptr<storage::SQLiteStore> s) {
  std::lock_guard lock(mu);
  store = std::move(s);
}

std::string SessionService::ActiveCallLanguage() {
  int64_t callID;
  {
    std::lock_guard lock(mu);
    callID = activeCallID;
  }
  if (callID <= 0) return "en";
  auto code = fromStore([&](storage::SQLiteStore& s) { return s.GetCallSTTLanguage(ctx(), callID); });
  if (!code || code->empty()) return "en";
  return stt::NormalizeSTTLanguage(*code);
}

bool SessionService::IsCaptureActive() {
  std::lock_guard lock(mu);
  return static_cast<bool>(cancel);
}

// ---- stop and finalise

Status SessionService::StopSession() {
  std::lock_guard stopping(stopMu);
  quitState = kQuitStopping;

  SessionTag tag;
  core::Canceler handle;
  std::shared_ptr<storage::SQLiteStore> taken;
  std::shared_ptr<TranscriptStoreWriter> writer;
  // No start may pick a call until this one is finalised.
  std::lock_guard finalizing(finalizeMu);
  {
    std::lock_guard lock(mu);
    tag = {sessionID, activeCallID, activeBatchID, recordingsDir};
    handle = cancel;
    cancel = core::Canceler();
    taken = std::move(store);
    store.reset();
    readStore.reset();
    writer = std::exchange(lineWriter, nullptr);
    activeBatchID = 0;
  }
  if (handle) {
    logging::WithSession("session", tag.callID, tag.sessionID, tag.batchID).info("stop requested");
    handle();
  }
  // Cleared once the capture's last audio is written: audio taken while paused stays out.
  auto finished = closeStore(std::move(taken), tag, std::move(writer));
  recordingPaused = false;
  recordingOnly = false;
  emitStoppedStatus();
  int32_t expected = kQuitStopping;
  quitState.compare_exchange_strong(expected, kQuitNormal);
  return finished;
}

void SessionService::clearSession(int64_t id) {
  SessionTag tag;
  std::shared_ptr<storage::SQLiteStore> taken;
  std::shared_ptr<TranscriptStoreWriter> writer;
  std::lock_guard finalizing(finalizeMu);
  {
    std::lock_guard lock(mu);
    if (id != sessionID) return;
    tag = {sessionID, activeCallID, activeBatchID, recordingsDir};
    cancel = core::Canceler();
    taken = std::move(store);
    store.reset();
    readStore.reset();
    writer = std::exchange(lineWriter, nullptr);
    activeBatchID = 0;
  }
  if (taken) {
    recordingPaused = false;
    recordingOnly = false;
  }
  (void)closeStore(std::move(taken), tag, std::move(writer));
}

bool SessionService::waitPendingCommits(std::chrono::milliseconds limit) { return pendingCommits.waitFor(limit); }

void SessionService::setSessionRecorder(std::shared_ptr<audio::SessionRecorder> rec, std::string rel, int64_t id) {
  std::lock_guard lock(recorderMu);
  recorder = std::move(rec);
  recordingRel = std::move(rel);
  recorderSessionID = id;
}

Result<int64_t> SessionService::recordingOffsetMs(int64_t callID) {
  // Now: the run's start in the call's recording plus what its recorder has taken since.
  std::lock_guard lock(recorderMu);
  if (!recorder || recorderCallID != callID) return core::fail("this interview is not being recorded now");
  return static_cast<int64_t>(recorderBaseMs + recorder->AudioSeconds() * 1000);
}

std::pair<std::shared_ptr<audio::SessionRecorder>, std::string> SessionService::takeSessionRecorder(int64_t id) {
  std::lock_guard lock(recorderMu);
  // A session started while this one finalises owns the slot's new recorder.
  if (!recorder || recorderSessionID != id) return {};
  std::pair out{std::move(recorder), std::move(recordingRel)};
  recorder.reset();
  recordingRel.clear();
  return out;
}

Status SessionService::closeStore(std::shared_ptr<storage::SQLiteStore> s, SessionTag tag,
                                  std::shared_ptr<TranscriptStoreWriter> writer) {
  if (!s) return core::ok();
  auto log = logging::WithSession("session", tag.callID, tag.sessionID, tag.batchID);
  if (!waitPendingCommits(kCommitWait)) {
    logging::WithSession("pipeline", tag.callID, tag.sessionID, tag.batchID)
        .warn("transcript commit wait timed out", {{"timeout_ms", kCommitWait.count()}});
    emitError("timed out waiting for transcript commits before session finalize");
  }
  const std::size_t unstored = writer ? writer->close(std::chrono::milliseconds(0)) : 0;
  if (!pendingAudio.waitFor(kAudioWait)) log.warn("recording writer wait timed out", {{"timeout_ms", kAudioWait.count()}});
  // The final writes must happen even while the application is shutting down.
  const core::Context finalCtx;
  auto [rec, segment] = takeSessionRecorder(tag.sessionID);
  double audioSeconds = 0;
  Status finished = core::ok();
  if (rec) {
    audioSeconds = rec->AudioSeconds();
    if (auto st = rec->Close(); !st) {
      log.error("close session recorder failed", {{"recording", segment}, {"err", st.error()}});
      emitError(st.error().message());
      finished = core::fail(core::wrap(fmt::format("close recording {}", core::quote(segment)), st.error()));
    }
  }
  std::optional<std::string> rel;
  if (tag.callID > 0 && unstored > 0) {
    log.error("call kept open: transcript lines unstored", {{"lines", unstored}});
    auto told = fmt::format("{} transcript line{} could not be saved yet, so the interview stays open as an "
                            "interrupted interview: finish or continue it to save them",
                            unstored, unstored == 1 ? "" : "s");
    emitError(told);
    if (finished) finished = core::fail(core::Error(told));
  } else if (tag.callID > 0) {
    if (auto ended = endCallWithRecording(*s, tag.callID, tag.recordingsDir, log)) rel = std::move(*ended);
    else if (finished) finished = core::fail(ended.error());
  } else if (auto st = s->FinalizeActiveCall(finalCtx); !st) {
    log.error("finalize active call failed", {{"err", st.error()}});
    emitError(st.error().message());
  }
  if (rel) {
    log.info("call finalized", {{"recording", *rel},
                                {"audio_seconds", audioSeconds},
                                {"stt_cost_usd", cost::STTUSDFromAudioSeconds(audioSeconds)}});
  }
  s->Close();
  std::lock_guard lock(mu);
  if (sessionID == tag.sessionID) activeCallID = 0;
  return finished;
}

Result<std::string> SessionService::endCallWithRecording(storage::SQLiteStore& s, int64_t callID,
                                                         const std::string& dir, const logging::Logger& log) {
  const core::Context finalCtx;
  // The runs become the call's one recording. A call whose recording cannot be
  // finished stays active, so it is offered as an interrupted interview to finish
  // once the disk allows it.
  auto joined = joinCallRecording(dir, callID);
  if (!joined) {
    log.error("join recording failed", {{"call_id", callID}, {"err", joined.error()}});
    emitError(joined.error().message());
    return core::fail(joined.error());
  }
  if (!joined->rel.empty()) {
    if (auto st = s.SetCallAudioPath(finalCtx, callID, joined->rel); !st) {
      log.error("persist recording path failed", {{"recording", joined->rel}, {"err", st.error()}});
      emitError(st.error().message());
      return core::fail(st.error());
    }
  }
  if (auto st = s.EndCall(finalCtx, callID); !st) {
    log.error("finalize active call failed", {{"err", st.error()}});
    emitError(st.error().message());
    return core::fail(st.error());
  }
  if (joined->rel.empty()) return std::string();
  if (auto st = s.SetCallRecordedMs(finalCtx, callID, joined->durationMs); !st)
    log.error("persist recorded time failed", {{"call_id", callID}, {"err", st.error()}});
  return joined->rel;
}

// ---- quitting

bool SessionService::shouldBlockQuit() {
  switch (quitState.load()) {
    case kQuitStopping: return true;
    case kQuitAllowed: return false;
    default: break;
  }
  std::lock_guard lock(mu);
  return static_cast<bool>(cancel);
}

void SessionService::QuitAfterStoppingRecording() {
  // A call that could not be finished stays interrupted and is offered at the next start.
  (void)StopSession();
  quitState = kQuitAllowed;
  if (auto* sh = shellHandle()) sh->quit();
}

}  // namespace app
