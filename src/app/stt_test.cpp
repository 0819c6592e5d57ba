// The speech-to-text test of the settings screen: the live pipeline against the
// cloud proxy with the settings on screen, showing recognised lines without
// storing them, and recording what it heard as the sound-check recording.
#include <thread>

#include "app/app.hpp"
#include "app/pipeline.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"
#include "stt/language.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// StopSTTTest looks every 50 ms for at most 5 s, so a stop that hangs holds its caller for a
// limited time.
constexpr auto kStopWait = 5s;
constexpr auto kStopPoll = 50ms;

}  // namespace

// testCancel doubles as the running flag: StartSTTTest fills it and clearSTTTest empties it, both
// under testMu.
bool SessionService::IsSTTTestActive() {
  std::lock_guard lock(testMu);
  return static_cast<bool>(testCancel);
}

// Claims the test slot, binds the proxy, resets the shared check state, then leaves the pipeline
// to a background task. Success means the test was launched, not that it is streaming; later
// failures reach the interface as events.
Status SessionService::StartSTTTest(const config::AppSettingsPayload& payload, std::string_view language) {
  TRY(ensurePipelineIdle("stt-test"));
  auto cfg = TRY(effectiveConfigFromPayload(payload));
  // The language is normalized first because the model choice depends on it. Both change only this
  // local config, not the saved settings.
  cfg.STTLanguage = stt::NormalizeSTTLanguage(language);
  cfg.ModelID = stt::ModelForLanguage(cfg.ModelID, cfg.STTLanguage);
  micMuted = false;

  core::Context testCtx;
  core::Canceler cancelTest;
  {
    std::lock_guard lock(testMu);
    // Check and claim share one lock, so of two simultaneous starts only one passes. A test that
    // was cancelled but is still winding down also counts as taken.
    if (testCancel) return core::fail("STT check is still stopping — wait a moment and try again");
    std::tie(testCtx, cancelTest) = core::withCancel(ctx());
    testCancel = cancelTest;
  }
  // The slot is already claimed here, so a failed binding has to release it through clearSTTTest,
  // or every later start would be refused.
  if (auto bound = bindSTTProxy(testCtx, cfg, "stt-test"); !bound) {
    cancelTest();
    clearSTTTest();
    return bound;
  }

  StopSoundCheckPlayback();
  std::string path = core::joinPath(cfg.RecordingsDir, audio::SoundCheckFileName(
                                                           std::chrono::duration_cast<std::chrono::seconds>(
                                                               clock_->now().time_since_epoch())
                                                               .count()));
  {
    std::lock_guard lock(soundCheckMu);
    soundCheckPath = path;
    // Stays 0 while the test records; clearSTTTest fills in the length.
    soundCheckDurationSec = 0;
    soundCheckEchoHeard = false;
  }
  core::WallClock::time_point start = clock_->now();
  {
    std::lock_guard lock(mu);
    sessionBase = start;
    utteranceID = 0;
  }
  auto log = logging::Component("stt-test");
  log.info("stt test starting", {{"audio_source", cfg.AudioSource},
                                 {"mic_source", cfg.MicSource},
                                 {"stt_language", cfg.STTLanguage},
                                 {"model_id", cfg.ModelID}});
  emitCaptureStatus(cfg, "Connecting", 0, "STT test — speak into the mic and play system audio");

  // Shared by pointer because the hooks are copied into the background task: every copy of
  // onLevels then consults the same gate.
  auto gate = std::make_shared<LevelEmitGate>(*clock_);
  PipelineHooks hooks;
  hooks.onReady = [this, start, cfg, log] {
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start).count();
    log.info("streaming ready", {{"latency_ms", latency}});
    emitCaptureStatus(cfg, "Streaming", latency, "STT test listening");
  };
  hooks.onPartial = [this](std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
    emitTestTranscript(events::kTranscriptPartial, text, meta, offsetMs);
  };
  hooks.onCommitted = [this](std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
    emitTestTranscript(events::kTranscriptCommitted, text, meta, offsetMs);
  };
  hooks.onLevels = [this, gate](double sys, double mic) {
    if (gate->allow()) emitAudioLevels(sys, mic);
  };
  hooks.onEchoHeard = [this] { markCheckEchoHeard(); };
  hooks.recordAudio = true;
  hooks.audioPath = path;
  hooks.logLabel = "stt-test";

  // Everything but this is captured by value, since the task outlives this call.
  goBackground([this, testCtx, hooks, cfg, log](const core::Context&) {
    auto st = runAudioPipeline(testCtx, hooks, cfg);
    // An error after cancellation is just the stop taking effect, so only a failure with the
    // context still live is shown.
    if (!st && !testCtx.done()) {
      log.error("stt test failed", {{"err", st.error()}});
      emitError(st.error().message());
      emitCaptureStatus(cfg, "Error", 0, st.error().message());
    }
    clearSTTTest();
  });
  return core::ok();
}

// The test counts as running until its recording is closed and its end announced, so
// a stop returns with the check recording complete and a new start cannot race it.
void SessionService::clearSTTTest() {
  // Empty when no recorder was set up, as after a failed binding; the duration then stays as it
  // was.
  auto [rec, rel] = takeSessionRecorder(0);
  if (rec) {
    // The length is read before Close and stored even if closing fails.
    double seconds = rec->AudioSeconds();
    if (auto st = rec->Close(); !st)
      logging::Component("stt-test").error("close check recording failed", {{"err", st.error()}});
    std::lock_guard lock(soundCheckMu);
    soundCheckDurationSec = seconds;
  }
  emitAudioLevels(0, 0);
  emitStoppedStatus("STT test stopped");
  std::lock_guard lock(testMu);
  // Emptied last, because StopSTTTest and the next StartSTTTest take this as the sign that all the
  // steps above are done.
  testCancel = {};
}

void SessionService::StopSTTTest() {
  core::Canceler cancelTest;
  {
    std::lock_guard lock(testMu);
    // Copied so that the cancel runs with testMu released.
    cancelTest = testCancel;
  }
  if (cancelTest) {
    logging::Component("stt-test").info("stop requested");
    cancelTest();
  }
  auto deadline = core::SteadyClock::now() + kStopWait;
  // With no test running this ends at once. After a timeout the slot stays claimed, and
  // StartSTTTest refuses until the background task clears it.
  while (IsSTTTestActive()) {
    if (core::SteadyClock::now() >= deadline) {
      logging::Component("stt-test").warn("stt test stop timed out before pipeline closed");
      return;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

}  // namespace app
