// CPU per hour of session audio of the live pipeline (capture -> record ->
// stream) beside the recording-only pipeline, over equal windows of a running
// session in this process. The encoder is a child process: its CPU is read from
// /proc and shown apart from the app's.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "audio/recording_backend.hpp"
#include "live_rig.hpp"

namespace livebench {

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmUp = 2s;  // the capturer's first blocks and the stream's catch-up stay out
// The two pipelines take turns, so load from elsewhere on the machine falls on both alike.
constexpr int kRounds = 2;
constexpr double kTargetPercent = 2;

double selfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// User and system CPU seconds of the running child processes named `name`.
double childrenCPU(const std::string& name) {
  namespace fs = std::filesystem;
  double total = 0;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      std::getline(stat, line);
      auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
        continue;
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0;
      for (int i = 3; rest >> field && i <= 15; ++i) {  // fields 14 and 15: utime, stime in clock ticks
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
      }
      total += (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return total;
}

struct Usage {
  double app = 0, encoder = 0, audio = 0;  // CPU seconds and audio seconds over the windows
  void add(const Usage& u) {
    app += u.app;
    encoder += u.encoder;
    audio += u.audio;
  }
  double appPerHour() const { return app / audio * 3600; }
  double encoderPerHour() const { return encoder / audio * 3600; }
  double percentOfCore() const { return app / audio * 100; }
};

Usage measure(LiveRig& rig, bool transcribe, double seconds) {
  rig.start(transcribe);
  std::this_thread::sleep_for(kWarmUp);
  double app0 = selfCPU(), enc0 = childrenCPU("ffmpeg"), rec0 = rig.recordedSeconds();
  std::this_thread::sleep_for(Seconds(seconds));
  Usage u{selfCPU() - app0, childrenCPU("ffmpeg") - enc0, rig.recordedSeconds() - rec0};
  rig.stop();
  if (u.audio < seconds / 2) fail("only " + std::to_string(u.audio) + " s of audio recorded in the window");
  return u;
}

void row(const char* name, const Usage& u, const Usage& baseline) {
  std::printf("%-46s %14.1f %11.2f %8.2f %16.1f\n", name, u.appPerHour(), u.percentOfCore(),
              u.app / u.audio / (baseline.app / baseline.audio), u.encoderPerHour());
}

}  // namespace

void pipelineCPU(LiveRig& rig, double seconds) {
  Usage recordingOnly, live;
  for (int round = 0; round < kRounds; ++round) {
    recordingOnly.add(measure(rig, false, seconds));
    live.add(measure(rig, true, seconds));
  }
  std::printf("CPU per hour of session audio (%d windows of %.0f s each, taking turns; speech on both inputs;\n"
              "recording as %s)\n",
              kRounds, seconds, audio::DetectRecordingBackend().Format.c_str());
  std::printf("%-46s %14s %11s %8s %16s\n", "pipeline (app process; encoder apart)", "cpu s/audio h", "% of core",
              "ratio", "encoder cpu s/h");
  row("recording only: capture -> record (baseline)", recordingOnly, recordingOnly);
  row("live: capture -> record -> stream", live, recordingOnly);
  std::printf("target: live app process <= %.0f %% of one core: %s\n\n", kTargetPercent,
              live.percentOfCore() <= kTargetPercent ? "met" : "MISSED");
}

}  // namespace livebench
