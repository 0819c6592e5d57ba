// The live transcription pipeline: capture → writer (recording + catch-up
// buffer) → feeder → speech-to-text client, each side restarting with back-off
// on its own so the recording keeps going through any failure of the network,
// the speech service or the disk. Committed turns go to the session's store writer,
// which stores them off the speech handler.
#include <fmt/format.h>

#include <thread>

#include "app/app.hpp"
#include "app/disk_notice.hpp"
#include "app/line_timing.hpp"
#include "app/pipeline.hpp"
#include "app/retry.hpp"
#include "app/stt_auto_tune.hpp"
#include "app/transcript_store_writer.hpp"
#include "audio/capturer.hpp"
#include "audio/pcm_backlog.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"
#include "storage/store.hpp"
#include "stt/assemblyai_client.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// Capacity of both captureQueue and sttQueue. Audio waiting for a lost stream piles up in the
// backlog between them, not in these.
constexpr std::size_t kQueueChunks = 64;
constexpr auto kFirstRetryDelay = 1s;

constexpr const char* kCaptureDown = "Audio input dropped. Reconnecting. The recording stays open.";
constexpr const char* kSTTDown = "Transcript paused. Recording continues.";

// Raised once per outage, cleared by the next sign of recovery.
class DownFlag {
 public:
  // True just for the call that turns the flag from down-free to down; the atomic exchange lets
  // the capture thread raise while the writer clears.
  bool raise() { return !down_.exchange(true); }
  // True just once per outage, so the writer can ask on each chunk and still send a single
  // recovery notice.
  bool clear() { return down_.exchange(false); }

 private:
  std::atomic<bool> down_{false};
};

}  // namespace

// Blocks for the whole session. The hooks hold references to run.cfg, which lives in this by-value
// parameter; that holds because runAudioPipeline joins its threads before it returns. On success,
// failure and cancellation alike the end is pendingAudio.done() and then clearSession().
void SessionService::runPipeline(SessionRun run) {
  auto log = sessionLogger("pipeline");
  auto backend = audio::DetectRecordingBackend();
  PipelineHooks hooks;
  hooks.recorder = run.recorder;
  hooks.recordingBaseMs = run.recordingBaseMs;
  hooks.logCallID = run.callID;
  hooks.logLabel = "session";
  hooks.enableAutoTune = true;
  log.info("pipeline starting", {{"recording", run.recordingPath},
                                 {"recording_format", backend.Format},
                                 {"audio_source", run.cfg.AudioSource},
                                 {"mic_source", run.cfg.MicSource}});

  const auto sessionStart = run.base;
  const config::Config& cfg = run.cfg;
  // Called on each ready, with the time counted from run.base and not from the last attempt: a
  // stream that comes back 90 s into the session gives 90000.
  hooks.onReady = [this, sessionStart, &cfg] {
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - sessionStart).count();
    sessionLogger("stt").info("streaming ready", {{"latency_ms", latency}});
    emitCaptureStatus(cfg, "Streaming", latency, "Listening to system audio + microphone");
  };
  hooks.onStreamDown = [this, &cfg] { emitCaptureStatus(cfg, "Reconnecting", 0, kSTTDown); };
  hooks.onPartial = [this](std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
    emitTranscript(events::kTranscriptPartial, text, meta, "", offsetMs);
  };
  // The line goes to the store writer first because the committed event carries the id that it
  // hands back; partial lines are not stored and carry an empty id.
  hooks.onCommitted = [this](std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
    auto id = storeTranscriptBatch(text, meta, offsetMs);
    emitTranscript(events::kTranscriptCommitted, text, meta, id, offsetMs);
  };

  auto st = runAudioPipeline(run.ctx, hooks, cfg);
  // An error that arrives once the context has ended belongs to a normal stop and is not shown to
  // the user.
  if (!st && !run.ctx.done()) {
    log.error("pipeline worker failed", {{"err", st.error()}});
    emitError(st.error().message());
    emitCaptureStatus(cfg, "Error", 0, st.error().message());
    run.cancel();
  }
  pendingAudio.done();
  clearSession(run.sessionID);
}

Status SessionService::bindLiveSession(const core::Context& sessionCtx, config::Config& cfg, int64_t callID) {
  return bindSTTProxy(sessionCtx, cfg, fmt::format("call-{}", callID));
}

// Four threads pass the audio along: capture fills captureQueue, the writer records and fills the
// backlog, the feeder moves that to sttQueue, and speech streams it. This thread just waits for
// ctx to end and then joins them. An error comes back only from opening a recorder, before any
// thread runs; capture and stream failures are retried inside. The threads use these locals by
// reference, so nothing may return between their start and the joins.
Status SessionService::runAudioPipeline(const core::Context& ctx, const PipelineHooks& hooks,
                                        const config::Config& cfg) {
  auto [child, cancelChild] = core::withCancel(ctx);
  audio::ChunkQueue captureQueue(kQueueChunks);
  stt::AudioQueue sttQueue(kQueueChunks);
  audio::PCMBacklog backlog;

  std::shared_ptr<audio::SessionRecorder> rec = hooks.recorder;
  // Taken when the caller brings no recorder of its own. Both failure paths cancel the child
  // context before returning.
  if (!rec && hooks.recordAudio) {
    if (auto st = core::makeDirs(core::dirName(hooks.audioPath), config::kRecordingsDirMode); !st) {
      cancelChild();
      return core::fail(core::wrap("create recordings dir", st.error()));
    }
    auto opened = audio::OpenSessionRecorder(hooks.audioPath, cfg.SampleRate);
    if (!opened) {
      cancelChild();
      return core::fail(core::wrap("open session recorder", opened.error()));
    }
    rec = std::move(*opened);
    setSessionRecorder(rec, "", 0);
  }
  // Chunks carry their place in the recording to the speech side; a chunk that is not
  // recorded (a failed write) does not advance it.
  const double bytesPerMs = cfg.SampleRate * 2 / 1000.0;
  SentAudioMap sentAudio(cfg.SampleRate);

  auto pipeLog = logging::Component("pipeline");
  if (!hooks.logLabel.empty()) pipeLog = pipeLog.with({{"mode", hooks.logLabel}, {"call_id", hooks.logCallID}});
  DownFlag captureDown;
  DiskNotice disk([this](bool down, std::string_view message) { emitSessionNotice("disk", down, message); }, pipeLog);

  // The writer takes every chunk until the capture task closes the queue: what the
  // capture hands over while it stops still goes into the recording.
  std::jthread writer([&] {
    // Turned off once the recorder reports that it is closed. The loop goes on without it, so the
    // queue is still emptied and the speech side still gets its audio.
    bool recording = static_cast<bool>(rec);
    double positionMs = hooks.recordingBaseMs;
    while (true) {
      // Waits on a fresh context, not on ctx: a cancelled wait would lose the chunks still queued
      // at the stop.
      auto chunk = captureQueue.pop(core::Context());
      if (!chunk) return;
      // A chunk that arrives is the proof that capture works again. While stopping, the test of
      // ctx comes first, so no recovery notice is sent.
      if (!ctx.done() && captureDown.clear()) emitSessionNotice("capture", false, "");
      // Off the record: the chunk reaches neither the recording nor the transcript.
      if (recordingPaused.load()) continue;
      // The chunk's start, taken before the position moves on. With a base of 60000 and a chunk of
      // 100 ms, this chunk is placed at 60000 and the next at 60100. Without a recorder the
      // position moves here; with one it moves only after a successful write.
      const double at = positionMs;
      if (!rec) positionMs += chunk->size() / bytesPerMs;
      if (recording) {
        auto written = rec->Write(*chunk);
        // A closed recorder is an end and not a disk fault, so it is kept away from the disk
        // notice.
        if (!written && errors::is(written.error(), audio::ErrRecorderClosed())) {
          recording = false;
        } else {
          if (written) positionMs += chunk->size() / bytesPerMs;
          // Successful writes are reported too, so that the notice can see the disk recover as
          // well as fail.
          disk.observe(written ? core::ok() : core::fail(written.error()), rec->WriteState());
        }
      }
      // Once ctx has ended, late chunks still go to the recording but no longer to the speech
      // side.
      if (!ctx.done() && backlog.push(*chunk, at)) pipeLog.warn("stt catch-up buffer full; dropped oldest audio");
    }
  });

  auto client = stt::NewAssemblyAIClient(cfg.ModelID, cfg.SampleRate, cfg.MaxSpeakers, cfg.MinTurnSilenceMs,
                                         cfg.MaxTurnSilenceMs, cfg.STTLanguage, cfg.EOTConfidenceThreshold);
  client->ProxyURL = cfg.STTProxyURL;
  client->ProxyAuth = cfg.STTProxyAuth;
  client->log = sessionLogger("stt");
  // One client serves all stream attempts. It is published before the speech thread starts and
  // withdrawn after that thread has been joined.
  setLiveSTT(client);

  // Stays null when tuning is off, hence the tests before each use. It is declared before the
  // capture and speech threads that call it, and they are joined before it is destroyed.
  std::unique_ptr<STTAutoTuneController> tuner;
  if (hooks.enableAutoTune) {
    tuner = std::make_unique<STTAutoTuneController>(*this, client, cfg);
    tuner->attachBacklog(&backlog);
  }

  audio::LevelsCallback onLevels = [&](double systemLevel, double micLevel) {
    double sys = audio::LevelPercent(systemLevel), mic = audio::LevelPercent(micLevel);
    if (tuner) tuner->observeLevels(sys, mic);
    if (hooks.onLevels) hooks.onLevels(sys, mic);
  };

  pipeLog.info("pipeline starting", {{"audio_source", cfg.AudioSource},
                                     {"mic_source", cfg.MicSource},
                                     {"mic_gain", cfg.MicGain},
                                     {"reduce_echo", cfg.ReduceEcho}});
  // The capturer gets the address of this member, so it is set before the first attempt. A
  // restarted capturer gets the same address, and the configured value is not written again.
  reduceEcho = cfg.ReduceEcho;

  // Inputs whose devices go are told and opened again by the capturer itself.
  auto onInputCondition = [this](std::string_view label, audio::InputCondition c) { noticeInputCondition(label, c); };
  std::jthread capture([&] {
    retryUntilCancel(
        child, *clock_,
        [&](const core::Context& attempt) {
          return audio::NewSessionCapturer(audio::SessionCapturerOptions{.systemSource = cfg.AudioSource,
                                                                         .micSource = cfg.MicSource,
                                                                         .sampleRate = cfg.SampleRate,
                                                                         .micMuted = &micMuted,
                                                                         .onLevels = onLevels,
                                                                         .micGain = cfg.MicGain,
                                                                         .reduceEcho = &reduceEcho,
                                                                         .onEchoHeard = hooks.onEchoHeard,
                                                                         .onInputCondition = onInputCondition})
              ->Run(attempt, captureQueue);
        },
        {.initialDelay = kFirstRetryDelay, .onAttemptEnd = [&](const Status& st) {
           // An attempt that ends without an error also counts as an outage: capture is meant to
           // run until the context ends.
           captureDown.raise();
           if (st) pipeLog.error("capture failed; recording stays open");
           else pipeLog.error("capture failed; recording stays open", {{"err", st.error()}});
           emitSessionNotice("capture", true, kCaptureDown);
         }});
    // This lets the writer leave its loop; without it writer.join() would wait forever.
    captureQueue.close();
  });

  std::jthread feeder([&] {
    while (auto placed = backlog.popWait(child)) {
      // The map learns the size and place before the audio can reach the stream, so an event about
      // it finds its position. The size must also be read before pcm is moved away.
      sentAudio.handedOver(placed->pcm.size(), placed->recordingMs);
      if (!sttQueue.push(child, std::move(placed->pcm))) return;
    }
  });

  // Set by the ready event, cleared before each attempt and read by retryUntilCancel. After
  // failures with waits of 1, 2 and 4 s, a stream that gets ready and then drops is retried after
  // 1 s, not 8.
  std::atomic<bool> ready{false};
  auto sttLog = sessionLogger("pipeline");
  TurnOffsets turns(sentAudio);
  stt::EventHandler handler = [&](const stt::TranscriptEvent& ev) {
    if (tuner) tuner->observeEvent(ev.Kind, ev.Text, ev.Speaker);
    if (ev.Kind == "ready") {
      ready = true;
      turns.restart();
      emitSessionNotice("stt", false, "");
      if (hooks.onReady) hooks.onReady();
    } else if (ev.Kind == "partial") {
      auto at = turns.partial(ev);
      if (hooks.onPartial) hooks.onPartial(ev.Text, storage::batchSpeakerMetaFromEvent(ev.Speaker), at);
    } else if (ev.Kind == "committed") {
      auto at = turns.committed(ev);
      if (hooks.onCommitted) hooks.onCommitted(ev.Text, storage::batchSpeakerMetaFromEvent(ev.Speaker), at);
    }
  };
  std::jthread speech([&] {
    retryUntilCancel(
        child, *clock_,
        [&](const core::Context& attempt) {
          ready = false;
          return client->Stream(attempt, sttQueue, handler);
        },
        {.initialDelay = kFirstRetryDelay, .reset = &ready, .onAttemptEnd = [&](const Status& st) {
           if (st) sttLog.error("stt failed; recording continues");
           else sttLog.error("stt failed; recording continues", {{"err", st.error()}});
           emitSessionNotice("stt", true, kSTTDown);
           if (hooks.onStreamDown) hooks.onStreamDown();
         }});
  });

  {
    std::mutex waitMu;
    std::condition_variable_any never;
    std::unique_lock lock(waitMu);
    // The predicate stays false and nothing notifies the condition variable, so only the end of
    // ctx wakes this thread.
    ctx.wait(lock, never, [] { return false; });
  }
  cancelChild();
  // Capture is joined first because its end closes the queue that the writer empties. Speech and
  // feeder stop through the cancelled child.
  capture.join();
  writer.join();
  speech.join();
  feeder.join();
  pipeLog.info("pipeline stopped", {{"reason", "context cancelled"}});
  setLiveSTT(nullptr);
  return core::ok();
}

// Copies the shared pointer under mu and calls add outside the lock, so the writer stays alive
// through the call even if the session lets go of it meanwhile. Without a writer the id is empty
// and the line is not stored.
std::string SessionService::storeTranscriptBatch(std::string_view text, const storage::BatchSpeakerMeta& meta,
                                                 int64_t offsetMs) {
  std::shared_ptr<TranscriptStoreWriter> writer;
  {
    std::lock_guard lock(mu);
    writer = lineWriter;
  }
  if (!writer) return {};
  return writer->add(text, meta, offsetMs);
}

}  // namespace app
