// Recording-only capture: the session pipeline without transcription (capture
// restarted with back-off, every chunk written to the session file unless
// paused), its one-shot form that records the sound check, and the mute and
// recording-format operations.
#include <nlohmann/json.hpp>

#include <thread>

#include "app/app.hpp"
#include "app/disk_notice.hpp"
#include "app/retry.hpp"
#include "audio/recorder.hpp"
#include "audio/recording_backend.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"

namespace app {

namespace {

constexpr std::size_t kCaptureQueueChunks = 64;
constexpr auto kCaptureRetryDelay = std::chrono::seconds(1);
constexpr auto kCaptureDownMessage = "Audio input dropped. Reconnecting. The recording stays open.";

}  // namespace

// Found by nlohmann/json through argument-dependent lookup. The keys are written out by hand and
// differ from the member names, so renaming a member does not change the JSON.
void to_json(core::Json& j, const RecordingOutputInfo& v) {
  j = core::Json{{"format", v.Format},       {"extension", v.Extension},   {"displayName", v.DisplayName},
                 {"reason", v.Reason},       {"hasFfmpeg", v.HasFFmpeg},   {"hasFfprobe", v.HasFFprobe},
                 {"ffmpegPath", v.FFmpegPath}, {"freeBytes", v.FreeBytes},     {"spaceSeconds", v.SpaceSeconds}};
}

// Gives "capture: device lost" for worker "capture" and error "device lost", or "capture: unknown
// error" without one. The payload keeps both parts so that captureOneShot can take the error out
// again. The text has to be built before worker and err are moved.
core::Error pipelineWorkerError(std::string worker, std::optional<core::Error> err) {
  auto text = worker + ": " + (err ? err->message() : std::string("unknown error"));
  return core::Error::withPayload(std::move(text), PipelineWorkerErr{std::move(worker), std::move(err)});
}

// ---- the recording-only session

void SessionService::runRecordingPipeline(SessionRun run) {
  // The recorder must already be open, since its format is logged below without a null test.
  // storeOnApp selects the restarting form of capture and leaves closing the recorder to the
  // session.
  CaptureOnlyHooks hooks{.audioPath = run.recordingPath,
                         .logLabel = "recording",
                         .storeOnApp = true,
                         .recorder = run.recorder};
  auto log = logging::WithSession("recording", run.callID, run.sessionID, 0);
  log.info("recording starting", {{"recording", hooks.audioPath}, {"recording_format", run.recorder->Format()}});
  auto st = runCaptureOnly(run.ctx, hooks, run.cfg);
  if (!st && !run.ctx.done()) {
    log.error("recording worker failed", {{"err", st.error()}});
    emitError(st.error().message());
    run.cancel();
  }
  pendingAudio.done();
  clearSession(run.sessionID);
}

// ---- capture and record

Status SessionService::runCaptureOnly(const core::Context& ctx, const CaptureOnlyHooks& hooks,
                                      const config::Config& cfg) {
  // A session passes its open recorder; without one, a recorder is opened here on audioPath and
  // closed at the end of the one-shot path.
  std::shared_ptr<audio::SessionRecorder> rec = hooks.recorder;
  if (!rec) {
    if (auto st = core::makeDirs(core::dirName(hooks.audioPath), config::kRecordingsDirMode); !st)
      return core::fail(core::wrap("create sound check dir", st.error()));
    auto opened = audio::OpenSessionRecorder(hooks.audioPath, cfg.SampleRate);
    if (!opened) return core::fail(core::wrap("open sound check recorder", opened.error()));
    rec = std::move(*opened);
  }

  // micMuted and reduceEcho are passed by address, so the capturer shares these flags with the
  // service and needs no new options when one changes.
  audio::SessionCapturerOptions opts{.systemSource = cfg.AudioSource,
                                     .micSource = cfg.MicSource,
                                     .sampleRate = cfg.SampleRate,
                                     .micMuted = &micMuted,
                                     .micGain = cfg.MicGain,
                                     .reduceEcho = &reduceEcho,
                                     .onEchoHeard = hooks.onEchoHeard};
  reduceEcho = cfg.ReduceEcho;
  // A session's inputs are told and opened again when their devices go; a sound check just ends.
  if (hooks.storeOnApp)
    opts.onInputCondition = [this](std::string_view label, audio::InputCondition c) { noticeInputCondition(label, c); };
  if (hooks.onLevels) {
    // The callback is copied into the lambda, which therefore does not depend on hooks staying
    // alive. Raw levels become percentages here.
    opts.onLevels = [onLevels = hooks.onLevels](double system, double mic) {
      onLevels(audio::LevelPercent(system), audio::LevelPercent(mic));
    };
  }
  auto log = logging::Component("pipeline");
  if (!hooks.logLabel.empty()) log = log.with({{"mode", hooks.logLabel}});
  log.info("capture-only starting",
           {{"audio_source", cfg.AudioSource}, {"mic_source", cfg.MicSource}, {"mic_gain", cfg.MicGain},
            {"reduce_echo", cfg.ReduceEcho}});

  audio::ChunkQueue queue(kCaptureQueueChunks);
  if (hooks.storeOnApp) return captureResilient(ctx, queue, *rec, opts);  // the session's close closes rec

  // The result is held back until the duration has been read and the recorder closed, so both
  // happen after a failed sound check too. A failed close is logged and does not replace the
  // capture's result.
  auto st = captureOneShot(ctx, queue, *rec, opts);
  {
    std::lock_guard lock(soundCheckMu);
    soundCheckDurationSec = rec->AudioSeconds();
  }
  if (auto closed = rec->Close(); !closed) log.error("close capture-only recorder failed", {{"err", closed.error()}});
  return st;
}

// The capture thread restarts the devices while this thread writes. Both ways out, a closed
// recorder and the end of capture, return success: device and disk trouble reaches the user as
// notices and not as an error for the caller.
Status SessionService::captureResilient(const core::Context& ctx, audio::ChunkQueue& queue, audio::SessionRecorder& rec,
                                        const audio::SessionCapturerOptions& opts) {
  auto log = sessionLogger("pipeline");
  std::atomic<bool> captureDown{false};
  // The writer may end first (the recorder was closed): the child stops the capture task then.
  auto [child, stopCapture] = core::withCancel(ctx);
  std::jthread capture([&, child = child] {
    retryUntilCancel(
        child, *clock_,
        [&](const core::Context& attempt) { return audio::NewSessionCapturer(opts)->Run(attempt, queue); },
        {.initialDelay = kCaptureRetryDelay, .onAttemptEnd = [&](const core::Status& st) {
           captureDown = true;
           if (st) log.error("capture failed; recording stays open");
           else log.error("capture failed; recording stays open", {{"err", st.error()}});
           emitSessionNotice("capture", true, kCaptureDownMessage);
         }});
    // Reached once the retry loop has ended; it ends the loop below after the last queued chunk.
    queue.close();
  });
  // Declared after the capture thread and so destroyed before it: the cancel comes first, then the
  // thread's destructor joins. In the other order an early return would wait for a capture that
  // nobody has told to stop.
  struct StopOnExit {
    core::Canceler& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopCapture};

  DiskNotice disk([this](bool down, std::string_view message) { emitSessionNotice("disk", down, message); }, log);
  for (;;) {
    auto chunk = queue.pop(core::Context());
    if (!chunk) break;  // closed once capture has ended, after what it handed over while stopping
    // The exchange makes the first chunk after an outage send one recovery notice, however many
    // attempts failed before it.
    if (captureDown.exchange(false) && !ctx.done()) emitSessionNotice("capture", false, "");
    // Paused chunks are still taken from the queue and dropped, so capture keeps running and its
    // recovery is still noticed above.
    if (recordingPaused) continue;
    auto written = rec.Write(*chunk);
    // Once the recorder is closed nothing more can be saved, so this is a normal end. After other
    // write errors the loop goes on and tries the next chunk.
    if (!written && written.error().is(audio::ErrRecorderClosed())) return core::ok();
    disk.observe(written ? core::ok() : core::fail(written.error()), rec.WriteState());
  }
  log.info("capture-only stopped", {{"reason", "context cancelled"}});
  return core::ok();
}

// Unlike captureResilient this has no second attempt: the first capture or write error ends the
// run and goes to the caller. Cancellation is the normal way to stop and gives success.
Status SessionService::captureOneShot(const core::Context& ctx, audio::ChunkQueue& queue, audio::SessionRecorder& rec,
                                      const audio::SessionCapturerOptions& opts) {
  auto log = logging::Component("pipeline");
  auto [child, stopCapture] = core::withCancel(ctx);
  // Carries the capture thread's single status to this thread. One slot is enough, since the
  // thread pushes once.
  core::BoundedQueue<core::Status> result(1);
  std::jthread capture([&, child = child] {
    auto st = audio::NewSessionCapturer(opts)->Run(child, queue);
    (void)result.tryPush(st ? st : core::fail(pipelineWorkerError("capture", st.error())));
    // Closed after the status has been pushed, so when the loop below sees the end of the queue
    // the result is already there.
    queue.close();
  });
  struct StopOnExit {
    core::Canceler& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopCapture};

  for (;;) {
    auto chunk = queue.pop(core::Context());
    if (!chunk) break;
    if (recordingPaused) continue;
    if (auto written = rec.Write(*chunk); !written) {
      // A closed recorder is accepted only while stopping; if it closes with ctx still live, the
      // sound check fails.
      if (written.error().is(audio::ErrRecorderClosed()) && ctx.done()) return core::ok();
      return core::fail(core::wrap("write sound check chunk", written.error()));
    }
  }
  auto outcome = result.pop(ctx);
  // Tested before the outcome is looked at, so an error caused by stopping the devices is not
  // reported as a failure.
  if (ctx.done()) {
    log.info("capture-only stopped", {{"reason", "context cancelled"}});
    return core::ok();
  }
  if (!outcome || *outcome) return core::ok();
  const auto& err = outcome->error();
  auto* tagged = err.as<PipelineWorkerErr>();
  // Takes off the worker's name: from "capture: device lost" the caller gets "device lost", and
  // the name goes to the log alone. An error without the payload is passed on as it is.
  auto underlying = tagged && tagged->err ? *tagged->err : err;
  log.error("capture-only failed", {{"worker", tagged ? tagged->worker : "unknown"}, {"err", underlying}});
  return core::fail(underlying);
}

// ---- mute and the recording format

Status SessionService::SetMicMuted(bool muted) {
  // Sets the flag whose address the capturers hold, so it needs no running session and no restart
  // of capture.
  micMuted = muted;
  return core::ok();
}

bool SessionService::IsMicMuted() { return micMuted; }

RecordingOutputInfo SessionService::GetRecordingOutputInfo() {
  // Clears the cached answer first, so each call detects the backend anew and can see that ffmpeg
  // has been added or removed since.
  audio::ResetRecordingBackendCache();
  auto b = audio::DetectRecordingBackend();
  // Filled by position: the values must stay in the order in which RecordingOutputInfo declares
  // its members.
  RecordingOutputInfo out{b.Format, b.Extension, b.DisplayName, b.Reason, b.HasFFmpeg, b.HasFFprobe, b.FFmpegPath};
  // The space figures are extra: if the settings or the free space cannot be read, those two
  // fields keep their defaults and the rest is still returned.
  if (auto cfg = config::Load()) {
    if (auto space = audio::RecordingSpaceIn(cfg->RecordingsDir, b, cfg->SampleRate)) {
      out.FreeBytes = space->freeBytes;
      out.SpaceSeconds = space->seconds;
    }
  }
  return out;
}

}  // namespace app
