// The process entry as users start it: log files first, then the shell, then an
// orderly shutdown; and the refusal to run without logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "json_lines.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Waits (bounded) until `path` contains `needle`; the server prints its address once ready.
bool waitForText(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 200; ++i) {
    if (auto t = core::readFile(path); t && t->find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

}  // namespace

TEST(ProcessEntry, WritesRunAndLatestLogsStartingWithInitAndStartingLines) {
  testsupport::TempDir dir;
  testsupport::EnvGuard env({{"LOG_DIR", dir.file("logs")}, {"HOME", dir.path()}, {"LOG_LEVEL", std::nullopt},
                             {"XDG_DATA_HOME", dir.file("data")}, {"XDG_CONFIG_HOME", dir.file("config")}});
  auto proc = core::Process::start({.argv = {VELMORA_LIVE_BINARY, "--serve", "--port", "0"},
                                    .workDir = dir.path(),
                                    .stdoutTo = core::Output::file(dir.file("stdout.txt"))});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(waitForText(dir.file("stdout.txt"), "http://127.0.0.1:")) << "browser mode never printed its address";
  proc->kill(SIGTERM);
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->text();

  auto latest = core::readFile(dir.file("logs/latest.log")).value();
  auto lines = testsupport::parseJsonLines(latest);
  ASSERT_GE(lines.size(), 3u);
  std::string runFile = lines[0]["log_file"];
  EXPECT_THAT(runFile, StartsWith(dir.file("logs/run-")));
  EXPECT_EQ(core::readFile(runFile).value(), latest) << "the run file and latest.log carry the same lines";

  EXPECT_EQ(lines[0]["msg"], "log.init");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["component"], "app");
  EXPECT_EQ(lines[1]["msg"], "starting");
  EXPECT_EQ(lines[1]["component"], "app");
  EXPECT_EQ(lines[1]["log_path"], runFile);
  EXPECT_EQ(lines.back()["msg"], "shutdown");
}

TEST(ProcessEntry, ExitsWithStatusOneWhenLoggingCannotStart) {
  testsupport::TempDir dir;
  auto blocker = dir.write("not-a-dir", "x");
  testsupport::EnvGuard env({{"LOG_DIR", blocker + "/logs"}, {"HOME", dir.path()}});
  auto proc = core::Process::start({.argv = {VELMORA_LIVE_BINARY, "--serve", "--port", "0"},
                                    .workDir = dir.path(),
                                    .stderrTo = core::Output::file(dir.file("stderr.txt"))});
  ASSERT_TRUE(proc);
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(core::readFile(dir.file("stderr.txt")).value(), StartsWith("log init error: create log dir: "));
}
