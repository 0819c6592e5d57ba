// The process entry as users start it: log files first, then the shell, then an
// orderly shutdown; the refusals (no logs, a second instance over the same database); --help and --version; and, under Xvfb, the desktop window ending
// its run on SIGTERM through the same shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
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
using testing::Not;

namespace {

// Waits (bounded) until `path` contains `needle`; the server prints its address once ready.
bool waitForText(const std::string& path, const std::string& needle, std::chrono::seconds limit = 5s) {
  for (auto i = 0 * limit / 25ms; i < limit / 25ms; ++i) {
    if (auto t = core::readFile(path); t && t->find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The binary in a private home and working folder (its developer-build files land there).
class Started {
 public:
  explicit Started(const testsupport::TempDir& dir, std::vector<std::string> args, std::string tag = "")
      : out_(dir.file("stdout" + tag + ".txt")), err_(dir.file("stderr" + tag + ".txt")) {
    args.insert(args.begin(), VELMORA_LIVE_BINARY);
    auto p = core::Process::start({.argv = std::move(args),
                                   .workDir = dir.path(),
                                   .stdoutTo = core::Output::file(out_),
                                   .stderrTo = core::Output::file(err_)});
    if (!p) throw std::runtime_error(p.error().message());
    proc_.emplace(std::move(*p));
  }
  core::Process& proc() { return *proc_; }
  core::ExitStatus wait() { return proc_->wait().value(); }
  std::string out() const { return core::readFile(out_).value_or(""); }
  std::string err() const { return core::readFile(err_).value_or(""); }
  bool waitForOutput(const std::string& needle) const { return waitForText(out_, needle); }

 private:
  std::string out_, err_;
  std::optional<core::Process> proc_;
};

// The environment of a run in `dir`: no display, logs and data inside it.
std::map<std::string, std::optional<std::string>> privateHome(const testsupport::TempDir& dir) {
  return {{"HOME", dir.path()},         {"LOG_DIR", std::nullopt},       {"DB_PATH", std::nullopt},
          {"LOG_LEVEL", std::nullopt},  {"XDG_DATA_HOME", dir.file("data")}, {"XDG_CONFIG_HOME", dir.file("config")},
          {"DISPLAY", std::nullopt},    {"WAYLAND_DISPLAY", std::nullopt}};
}

}  // namespace

TEST(ProcessEntry, AnswersHelpVersionAndBadArguments) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: velmora-live [--serve [--port N]]", ""},
      {{"--version"}, 0, "0.1.9\n", ""},
      {{"--serve", "--frobnicate"}, 2, "", "velmora-live: unknown option \"--frobnicate\""},
      {{"--serve", "--port", "http"}, 2, "", "velmora-live: --port wants a number from 0 to 65535, got \"http\""},
      {{"--serve", "--port"}, 2, "", "velmora-live: --port needs a number"},
  };
  for (const auto& c : cases) {
    Started run(dir, c.args);
    auto st = run.wait();
    auto label = c.args.back();
    EXPECT_EQ(st.code, c.code) << label;
    EXPECT_THAT(run.out(), StartsWith(c.out)) << label;
    EXPECT_THAT(run.err(), StartsWith(c.err)) << label;
    if (c.code == 2) {
      EXPECT_THAT(run.err(), HasSubstr("Usage: velmora-live")) << label;
    }
  }
  EXPECT_FALSE(core::fileExists(dir.file("logs"))) << "answering arguments starts no logs";

  // The help names each variable a user may set, VELMORA_LOCAL_HOST with its form.
  Started help(dir, {"--help"});
  ASSERT_EQ(help.wait().code, 0);
  for (std::string name : {"DB_PATH", "RECORDINGS_DIR", "LOG_DIR", "EXPORT_DIR", "AUDIO_SOURCE", "MIC_SOURCE",
                           "MIC_GAIN", "LOG_LEVEL", "LOG_STDOUT", "VELMORA_LOCAL_HOST"})
    EXPECT_THAT(help.out(), HasSubstr("\n  " + name + " ")) << name;
  EXPECT_THAT(help.out(), HasSubstr("local_<apiPort>|<webPort>"));
}

// Two processes recording into one database would interleave their calls: the
// second start says which process runs and leaves the first one's logs alone.
TEST(ProcessEntry, RefusesASecondInstanceOverTheSameDatabase) {
  testsupport::TempDir dir;
  testsupport::EnvGuard env(privateHome(dir));
  Started first(dir, {"--serve", "--port", "0"});
  ASSERT_TRUE(first.waitForOutput("token=")) << first.err();
  auto latest = core::readFile(dir.file("logs/latest.log")).value();

  Started second(dir, {"--serve", "--port", "0"}, "-2");
  auto st = second.wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(second.err(), "velmora-live: Velmora Live is already running with the database " +
                              dir.file("talvo.sqlite") + " (process " + std::to_string(first.proc().pid()) + ")\n");
  EXPECT_THAT(core::readFile(dir.file("logs/latest.log")).value(), StartsWith(latest));

  first.proc().kill(SIGTERM);
  EXPECT_TRUE(first.wait().success());
  // The lock goes with the process: the next start runs.
  Started third(dir, {"--serve", "--port", "0"}, "-3");
  EXPECT_TRUE(third.waitForOutput("token=")) << third.err();
  third.proc().kill(SIGTERM);
  EXPECT_TRUE(third.wait().success());
}

// Run under Xvfb (ctest's entry_desktop): the window's run ends on SIGTERM through
// the shell's shutdown, and the process closes its logs as after a normal close.
TEST(DesktopEntry, EndsItsRunOnSigtermThroughTheShutdown) {
  if (const char* d = std::getenv("DISPLAY"); !d || !*d) GTEST_SKIP() << "needs an X display (ctest runs it as entry_desktop)";
  testsupport::TempDir dir;
  auto vars = privateHome(dir);
  vars.erase("DISPLAY");
  // bubblewrap often cannot build the web process sandbox for root in CI containers.
  if (::getuid() == 0) vars["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  testsupport::EnvGuard env(vars);
  Started run(dir, {});
  // A first web process start on a loaded machine takes a while.
  ASSERT_TRUE(waitForText(dir.file("logs/latest.log"), R"("msg":"shell started")", 60s)) << run.err();
  run.proc().kill(SIGTERM);
  auto st = run.wait();
  EXPECT_TRUE(st.success()) << st.text() << "\n" << run.err();

  auto lines = testsupport::parseJsonLines(core::readFile(dir.file("logs/latest.log")).value());
  std::vector<std::string> tail;
  for (const auto& l : lines) tail.push_back(l["msg"]);
  EXPECT_THAT(tail, testing::IsSupersetOf({"termination signal; shutting down", "shell shutting down"}));
  EXPECT_EQ(tail.back(), "shutdown");
  EXPECT_THAT(run.err(), Not(HasSubstr("browser mode")));
}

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
