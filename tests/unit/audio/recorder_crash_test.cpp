// Recordings cut off by a crash: a recorder in a child process is killed with
// SIGKILL mid-session and the file it leaves must play up to within a second
// of the kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "audio/recorder.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 3200;  // 100 ms at 16 kHz

std::vector<uint8_t> speechLike(std::size_t n) {
  std::vector<uint8_t> v(kChunk);
  for (std::size_t i = 0; i < kChunk / 2; ++i) {
    int16_t s = static_cast<int16_t>(((i + n * 1600) % 40 < 20) ? 8000 : -8000);
    std::memcpy(&v[2 * i], &s, 2);
  }
  return v;
}

// Runs `record(report)` in a child process in its own process group; once the child
// calls report(), the whole group (the recorder's encoder included) is killed.
void recordThenKill(const std::function<void(const std::function<void()>&)>& record) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(fds[0]);
    record([&] {
      char c = 'k';
      if (::write(fds[1], &c, 1) != 1) ::_exit(3);
    });
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child recorder failed";
  ::close(fds[0]);
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

double probedSeconds(const std::string& path) {
  auto r = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1", path});
  if (!r || !r->status.success()) return -1;
  try {
    return std::stod(r->out);
  } catch (...) {
    return -1;
  }
}

uint32_t u32At(const std::string& s, std::size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

TEST(RecorderCrash, KilledWAVRecordingStatesAllButItsLastSecond) {
  testsupport::TempDir dir;
  auto path = dir.file("call_1.wav");
  recordThenKill([&](const std::function<void()>& report) {
    auto rec = audio::WAVRecorder::Open(path, 16000);
    if (!rec) ::_exit(2);
    for (std::size_t n = 0; n < 25; ++n)
      if (!(*rec)->Write(speechLike(n))) ::_exit(2);
    report();
  });
  auto file = core::readFile(path).value();
  ASSERT_EQ(file.size(), 44u + 25 * kChunk) << "every chunk written reached the file";
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32At(file, 40), 64000u) << "the header was brought up to date at 1 s and 2 s";
  EXPECT_EQ(u32At(file, 4), 64036u);
  EXPECT_DOUBLE_EQ(probedSeconds(path), 2.0);
}

TEST(RecorderCrash, KilledOggRecordingPlaysToWithinASecond) {
  testsupport::TempDir dir;
  auto path = dir.file("call_1.ogg");
  recordThenKill([&](const std::function<void()>& report) {
    auto rec = audio::OggRecorder::Open(path, 16000, "");
    if (!rec) ::_exit(2);
    // Five seconds at once, then one at the live pace of a session.
    for (std::size_t n = 0; n < 60; ++n) {
      if (!(*rec)->Write(speechLike(n))) ::_exit(2);
      if (n >= 50) std::this_thread::sleep_for(100ms);
    }
    report();
  });
  double seconds = probedSeconds(path);
  EXPECT_GE(seconds, 5.0) << "6 s were recorded when the recorder and its encoder were killed";
  EXPECT_LE(seconds, 6.05);
}

}  // namespace
