// Runs a session's audio path for a while — system audio (plus a microphone when
// one is named) from PulseAudio, the capturer, a WAV or Ogg recorder — and prints
// the CPU time it took (this process plus the encoder) and the audio recorded.
//   audio_pipeline_cost wav|ogg SECONDS OUTPUT_PATH [MICROPHONE]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/capturer.hpp"
#include "audio/recorder.hpp"

namespace {

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s wav|ogg SECONDS OUTPUT_PATH [MICROPHONE]\n", argv[0]);
    return 2;
  }
  std::string format = argv[1];
  double seconds = std::atof(argv[2]);
  std::string out = argv[3];
  std::string mic = argc == 5 ? argv[4] : "";

  auto rec = format == "ogg" ? core::Result<std::unique_ptr<audio::SessionRecorder>>(
                                   audio::OggRecorder::Open(out, audio::kSessionSampleRate, ""))
                             : core::Result<std::unique_ptr<audio::SessionRecorder>>(
                                   audio::WAVRecorder::Open(out, audio::kSessionSampleRate));
  if (!rec) {
    std::fprintf(stderr, "open recorder: %s\n", rec.error().what());
    return 1;
  }
  std::atomic<bool> muted{false};
  auto capturer = audio::NewSessionCapturer(
      {.systemSource = "@DEFAULT_MONITOR@", .micSource = mic, .micMuted = &muted});

  double startSelf = cpuSeconds(RUSAGE_SELF);
  audio::ChunkQueue q(64);
  auto [ctx, cancel] = core::withTimeout(
      core::Context(), std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  core::Status runResult;
  std::jthread runner([&, ctx = ctx] { runResult = capturer->Run(ctx, q); });
  for (;;) {
    auto chunk = q.pop(ctx);
    if (!chunk) break;
    if (auto w = (*rec)->Write(*chunk); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().what());
      return 1;
    }
  }
  runner.join();
  if (!runResult) {
    std::fprintf(stderr, "capture: %s\n", runResult.error().what());
    return 1;
  }
  if (auto st = (*rec)->Close(); !st) {
    std::fprintf(stderr, "close: %s\n", st.error().what());
    return 1;
  }
  double cpu = cpuSeconds(RUSAGE_SELF) - startSelf + cpuSeconds(RUSAGE_CHILDREN);
  std::printf("cpu_seconds=%.4f audio_seconds=%.2f\n", cpu, (*rec)->AudioSeconds());
  return 0;
}
