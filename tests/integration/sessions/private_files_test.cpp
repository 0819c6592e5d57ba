// Files that hold interviews are the user's alone whatever the umask: under umask
// 022 every file the application writes (the database with its -wal/-shm and lock,
// recordings in both formats, the sound check, the logs, the diagnostics archive)
// is 0600, while the session runs and after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "app/instance_lock.hpp"
#include "app_test_access.hpp"
#include "audio/recording_backend.hpp"
#include "audio_session_fixture.hpp"
#include "core/fs.hpp"
#include "log_capture.hpp"

using app::AppTestAccess;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class PrivateFiles : public audiotest::AudioSessionTest {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    AudioSessionTest::SetUp();
  }
  void TearDown() override {
    AudioSessionTest::TearDown();
    audio::ResetRecordingBackendCache();
    ::umask(oldMask_);
  }

  // Every file under `root` with its permission bits.
  static std::map<std::string, unsigned> modesUnder(const std::string& root) {
    std::map<std::string, unsigned> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st{};
      if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
        out[std::filesystem::relative(e.path(), root).string()] = st.st_mode & 0777;
    }
    return out;
  }
  static void expectPrivate(const std::map<std::string, unsigned>& modes) {
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name << " is " << std::oct << mode;
  }
  static int countEnding(const std::map<std::string, unsigned>& modes, std::string_view suffix) {
    int n = 0;
    for (const auto& [name, mode] : modes) n += name.ends_with(suffix);
    return n;
  }

  mode_t oldMask_ = 0;
};

TEST_F(PrivateFiles, EveryFileTheAppWritesIsTheUsersAlone) {
  testsupport::LogCapture logs;
  auto lock = app::InstanceLock::acquire(tmp_.file("velmora.sqlite"));
  ASSERT_TRUE(lock) << lock.error().message();
  std::string realPath = std::getenv("PATH");
  auto noEncoder = tmp_.file("bin-without-ffmpeg");
  ASSERT_TRUE(core::makeDirs(noEncoder));

  // Ogg/Opus through the ffmpeg child, then WAV written by the app itself.
  for (std::string format : {".ogg", ".wav"}) {
    SCOPED_TRACE(format);
    // The backend is detected (and kept) with the PATH of this format.
    env_.set("PATH", format == ".wav" ? noEncoder : realPath);
    audio::ResetRecordingBackendCache();
    ASSERT_EQ(audio::DetectRecordingBackend().Extension, format);
    env_.set("PATH", realPath);
    call("StartRecording", ordered_json::array({project_, true}));
    auto until = core::SteadyClock::now() + 8s;
    while (AppTestAccess::recordedSeconds(app_) < 0.5 && core::SteadyClock::now() < until)
      std::this_thread::sleep_for(20ms);
    auto running = modesUnder(tmp_.path());
    for (auto name : {"velmora.sqlite", "velmora.sqlite-wal", "velmora.sqlite-shm", "velmora.sqlite.lock"})
      EXPECT_TRUE(running.contains(name)) << name;
    EXPECT_EQ(countEnding(running, format), 1);
    expectPrivate(running);
    call("StopSession");
  }

  audio::ResetRecordingBackendCache();
  ordered_json settings{{"audioSource", "@DEFAULT_SYSTEM@"}, {"micSource", "velmora_mic.monitor"},
                        {"sttModel", "universal-streaming-multilingual"}};
  call("StartSoundCheck", ordered_json::array({settings}));
  ASSERT_TRUE(waitFor([&] { return shell_.eventsNamed("audio:levels").size() >= 10; }));
  EXPECT_TRUE(call("StopSoundCheck")["hasRecording"].get<bool>());

  ASSERT_TRUE(core::makeDirs(tmp_.file("exports")));
  shell_.setSavePath(tmp_.file("exports/diagnostics"));
  EXPECT_EQ(call("ExportLogsBundle"), tmp_.file("exports/diagnostics.zip"));

  auto after = modesUnder(tmp_.path());
  EXPECT_EQ(countEnding(after, ".ogg"), 2) << "both calls' recordings and the sound check";
  EXPECT_EQ(countEnding(after, ".wav"), 1);
  EXPECT_TRUE(after.contains("exports/diagnostics.zip"));
  expectPrivate(after);
  auto logModes = modesUnder(core::dirName(logs.path()));
  EXPECT_EQ(logModes.size(), 2u) << "the run file and latest.log";
  expectPrivate(logModes);
}

}  // namespace
