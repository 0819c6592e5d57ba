// The sound check: a short recording of the configured sources with live level
// meters, made from the settings on screen, and its playback through an external
// player. It never creates a call and excludes sessions and speech-to-text tests.
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "audio/playback.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"

namespace app {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(50);
// At one look every 50 ms, a stop gives up after about 100 polls.
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr double kWAVBytesPerSecond = 32000;  // 16,000 Hz mono 16-bit
constexpr std::size_t kWAVHeaderBytes = 44;

// The result is shorter than n when the file is, and empty when it cannot be opened, so comparing
// it with a four-byte tag then simply fails.
std::string leadingBytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

void to_json(core::Json& j, const SoundCheckResult& v) {
  j = core::Json{{"durationSec", v.DurationSec}, {"hasRecording", v.HasRecording}, {"echoHeard", v.EchoHeard}};
}

// The file on disk decides whether there is a recording: a missing, empty or wrongly tagged one
// gives the default result, whatever length was stored.
SoundCheckResult soundCheckResultFor(const std::string& path, double storedSeconds) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return {};
  auto size = static_cast<std::size_t>(st.st_size);
  if (audio::lowerExtension(path) == ".ogg") {
    // An Ogg file's length does not follow from its size, so storedSeconds is passed on as given,
    // zero included.
    if (size >= 32 && leadingBytes(path, 4) == "OggS") return {storedSeconds, true};
    return {};
  }
  if (size > kWAVHeaderBytes && leadingBytes(path, 4) == "RIFF") {
    // With no stored length, a 320,044-byte file gives (320,044 - 44) / 32,000 = 10 seconds. A
    // file of exactly 44 bytes is a bare header and counts as no recording.
    double seconds = storedSeconds > 0 ? storedSeconds : static_cast<double>(size - kWAVHeaderBytes) / kWAVBytesPerSecond;
    return {seconds, true};
  }
  return {};
}

Status SessionService::StartSoundCheck(const config::AppSettingsPayload& payload) {
  TRY(ensurePipelineIdle("sound-check"));
  auto cfg = TRY(effectiveConfigFromPayload(payload));
  core::Context checkCtx;
  std::string path;
  {
    std::lock_guard lock(soundCheckMu);
    // ensurePipelineIdle does not refuse a check because another check runs; that case ends here,
    // leaving the running check's path and flags untouched.
    if (soundCheckCancel) return core::ok();
    auto [c, cancel] = core::withCancel(appCtx_);
    checkCtx = c;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    path = core::joinPath(cfg.RecordingsDir, audio::SoundCheckFileName(seconds));
    // From here the slot is taken, and ensurePipelineIdle refuses sessions and speech-to-text
    // tests. The result fields change under the same lock, so no reader pairs the new path with
    // the last check's echo flag.
    soundCheckCancel = cancel;
    soundCheckPath = path;
    soundCheckDurationSec = 0;
    soundCheckEchoHeard = false;
  }
  StopSoundCheckPlayback();
  auto log = logging::Component("sound-check");
  log.info("sound check recording", {{"path", path}, {"format", audio::DetectRecordingBackend().Format}});

  // Shared because the task and its level hook use it after this function has returned.
  auto gate = std::make_shared<LevelEmitGate>(*clock_);
  goBackground([this, checkCtx, path, cfg, gate, log](const core::Context&) {
    CaptureOnlyHooks hooks{.onLevels = [this, gate](double system, double mic) {
                             if (gate->allow()) emitAudioLevels(system, mic);
                           },
                           .audioPath = path,
                           .logLabel = "sound-check",
                           .onEchoHeard = [this] { markCheckEchoHeard(); }};
    auto st = runCaptureOnly(checkCtx, hooks, cfg);
    // An error that comes after a cancel is part of stopping, so it is logged as a stop and not
    // shown to the user.
    if (!st && !checkCtx.done()) {
      log.error("sound check failed", {{"err", st.error()}});
      emitError(st.error().message());
    } else if (checkCtx.done()) {
      log.info("sound check stopped", {{"path", path}});
    }
    // Sent past the gate, which could otherwise drop this last update and leave the meters
    // standing at the old level.
    emitAudioLevels(0, 0);
    std::lock_guard lock(soundCheckMu);
    // Cleared last, because StopSoundCheck waits for this before it reads the file. It cannot
    // clear a newer check's slot, since a start returns early while the slot is set.
    soundCheckCancel = core::Canceler();
  });
  return core::ok();
}

Result<SoundCheckResult> SessionService::StopSoundCheck() {
  core::Canceler handle;
  std::string path;
  {
    std::lock_guard lock(soundCheckMu);
    // Copied, not taken: the slot stays set until the task has finished. With no check running the
    // handle is empty, and the call just returns the latest recording's result.
    handle = soundCheckCancel;
    path = soundCheckPath;
  }
  if (handle) handle();
  // Polled rather than joined, so a hung capture cannot hold the interface longer than the limit.
  auto deadline = core::SteadyClock::now() + kStopLimit;
  while (IsSoundCheckActive() && core::SteadyClock::now() < deadline) std::this_thread::sleep_for(kStopPoll);
  auto log = logging::Component("sound-check");
  // After a timeout the slot is still taken, so sessions and tests stay refused until the task
  // ends.
  if (IsSoundCheckActive()) log.warn("sound check stop timed out before recorder closed");
  auto result = GetSoundCheckRecording();
  if (!result.HasRecording && !path.empty()) log.warn("sound check recording invalid or empty", {{"path", path}});
  return result;
}

SoundCheckResult SessionService::GetSoundCheckRecording() {
  std::string path;
  double seconds;
  bool echoHeard;
  {
    std::lock_guard lock(soundCheckMu);
    path = soundCheckPath;
    seconds = soundCheckDurationSec;
    echoHeard = soundCheckEchoHeard;
  }
  auto result = soundCheckResultFor(path, seconds);
  // Set last because soundCheckResultFor builds a fresh result that knows nothing of echo.
  result.EchoHeard = echoHeard;
  return result;
}

void SessionService::markCheckEchoHeard() {
  std::lock_guard lock(soundCheckMu);
  soundCheckEchoHeard = true;
}

bool SessionService::HasSoundCheckRecording() { return GetSoundCheckRecording().HasRecording; }

bool SessionService::IsSoundCheckActive() {
  std::lock_guard lock(soundCheckMu);
  return static_cast<bool>(soundCheckCancel);
}

Status SessionService::PlaySoundCheck() {
  std::string path;
  {
    std::lock_guard lock(soundCheckMu);
    path = soundCheckPath;
  }
  if (path.empty()) return core::fail("record a sound check first");
  StopSoundCheckPlayback();
  auto cmd = TRY(audio::PlayRecording(path));
  auto started = core::Process::start(std::move(cmd));
  if (!started) return core::fail(core::wrap("play sound check", started.error()));
  // Owned by both the slot and the waiting task, so emptying the slot does not destroy the process
  // object during the wait.
  auto player = std::make_shared<core::Process>(std::move(*started));
  {
    std::lock_guard lock(soundCheckPlayMu);
    soundCheckPlayCmd = player;
  }
  goBackground([this, player](const core::Context& appCtx) {
    (void)player->wait(appCtx);
    std::lock_guard lock(soundCheckPlayMu);
    // If a second playback replaced this one, the slot already holds the new player, and the first
    // task's late wake-up must not clear it.
    if (soundCheckPlayCmd == player) soundCheckPlayCmd.reset();
  });
  return core::ok();
}

void SessionService::StopSoundCheckPlayback() {
  std::shared_ptr<core::Process> player;
  {
    std::lock_guard lock(soundCheckPlayMu);
    // Emptied under the lock but killed outside it, so playback counts as inactive even before the
    // process has exited.
    player = std::move(soundCheckPlayCmd);
    soundCheckPlayCmd.reset();
  }
  if (player) player->kill();
}

bool SessionService::IsSoundCheckPlaybackActive() {
  std::lock_guard lock(soundCheckPlayMu);
  return static_cast<bool>(soundCheckPlayCmd);
}

}  // namespace app
