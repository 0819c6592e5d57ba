/*
 * Drives the logger through real files in a temporary folder and reads the JSON lines back to
 * check their keys, levels, permissions, purging and closing. Init opens a run file and
 * latest.log, and each line goes to both. The logger is state shared by the whole process and a
 * second Init keeps the first files, so the fixture resets it after each test. The closing test
 * swaps the run file's descriptor for a pipe to hold a write half done while Close is called from
 * another thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "logging/logger.hpp"
#include "logging/testing.hpp"
#include "json_lines.hpp"
#include "temp_dir.hpp"

using testing::ElementsAre;
using testing::MatchesRegex;

namespace {

std::vector<core::Json> readLines(const std::string& path) {
  return testsupport::parseJsonLines(core::readFile(path).value());
}

// Collects the keys in the order the parsed object holds them, which the key order check below
// relies on.
std::vector<std::string> keys(const core::Json& j) {
  std::vector<std::string> k;
  for (auto& [key, _] : j.items()) k.push_back(key);
  return k;
}

class LoggingTest : public ::testing::Test {
 protected:
  // Without the reset, the next test's Init would return this test's run file, whose folder
  // belongs to a fixture that is gone.
  void TearDown() override { logging::resetForTesting(); }
  testsupport::TempDir dir;
};

// Sets the access and modification times back by whole days; 15 days is 1,296,000 seconds.
void touchAged(const std::string& path, int days) {
  struct utimbuf t;
  t.actime = t.modtime = time(nullptr) - days * 24 * 3600;
  ASSERT_EQ(utime(path.c_str(), &t), 0);
}

}  // namespace

TEST_F(LoggingTest, LinesHaveFixedKeysThenAttributesInOrderInBothFiles) {
  auto path = logging::Init({.dir = dir.file("logs")}).value();
  EXPECT_THAT(path, MatchesRegex(".*/logs/run-[0-9]{8}-[0-9]{6}\\.log"));
  // The ids are 7, 0 and 3. The zero one is left out of the line, so only call_id and batch_id
  // appear in the keys below, and the error value is written as its message.
  logging::WithSession("session", 7, 0, 3).warn("capture dropped", {{"attempt", 2}, {"err", core::Error("boom")}});

  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "log.init");
  EXPECT_EQ(lines[0]["component"], "app");
  EXPECT_THAT(keys(lines[1]), ElementsAre("time", "level", "msg", "pid", "log_file", "component", "call_id",
                                          "batch_id", "attempt", "err"));
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["pid"], getpid());
  EXPECT_EQ(lines[1]["log_file"], path);
  EXPECT_EQ(lines[1]["call_id"], 7);
  EXPECT_EQ(lines[1]["batch_id"], 3);
  EXPECT_EQ(lines[1]["err"], "boom");
  // A fraction may not end in zero, and a whole second has no fraction at all.
  EXPECT_THAT(lines[1]["time"].get<std::string>(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]*[1-9])?Z"));
  EXPECT_EQ(core::readFile(path).value(), core::readFile(dir.file("logs/latest.log")).value());

  EXPECT_EQ(logging::Init({.dir = dir.file("elsewhere")}).value(), path) << "a second Init keeps the first files";
  EXPECT_FALSE(core::fileExists(dir.file("elsewhere")));
}

TEST_F(LoggingTest, LevelsFilterLinesBelowTheChosenOne) {
  struct Case {
    const char* text;
    logging::Level want;
  } cases[] = {{"DEBUG", logging::Level::Debug}, {" warning ", logging::Level::Warn}, {"warn", logging::Level::Warn},
               {"Error", logging::Level::Error}, {"", logging::Level::Info},         {"verbose", logging::Level::Info}};
  // Case and outer spaces don't matter, and empty or unknown text falls back to Info.
  for (auto& c : cases) EXPECT_EQ(logging::parseLevel(c.text), c.want) << c.text;

  auto path = logging::Init({.dir = dir.path(), .level = logging::Level::Warn}).value();
  auto log = logging::Component("stt");
  log.info("hidden");
  log.debug("hidden");
  log.error("shown");
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u) << "log.init itself is an info line";
  EXPECT_EQ(lines[0]["msg"], "shown");
}

TEST_F(LoggingTest, PurgeRemovesOnlyOldRunFiles) {
  auto old = dir.write("logs/run-20200101-000000.log", "x");
  auto recent = dir.write("logs/run-20200102-000000.log", "x");
  auto latest = dir.write("logs/latest.log", "x");
  auto worker = dir.write("logs/hypotheses-worker.log", "x");
  // Both run files have names dated 2020, yet only the one aged 15 days goes and the one aged 13
  // stays: age is taken from the modification time, not the name. The other two are far older and
  // show that only run files are purged.
  for (auto& [p, days] : std::vector<std::pair<std::string, int>>{{old, 15}, {recent, 13}, {latest, 40}, {worker, 40}})
    touchAged(p, days);

  logging::Init({.dir = dir.file("logs")}).value();
  EXPECT_FALSE(core::fileExists(old));
  EXPECT_TRUE(core::fileExists(recent));
  EXPECT_TRUE(core::fileExists(worker));
  EXPECT_EQ(core::readFile(latest).value().substr(0, 1), "{") << "latest.log is recreated, not purged";
}

TEST_F(LoggingTest, InitFailsWhenTheDirectoryCannotBeCreated) {
  // A regular file sits where the parent folder would have to be, so creating the log folder must
  // fail.
  auto blocker = dir.write("file", "x");
  auto r = logging::Init({.dir = blocker + "/logs"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("create log dir: "));
}

TEST_F(LoggingTest, FolderAndFilesAreTheUsersAlone) {
  auto path = logging::Init({.dir = dir.file("logs")}).value();
  auto mode = [](const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the permission bits; st_mode also carries the file type.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.file("logs")), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir.file("logs/latest.log")), 0600u);
}

// The descriptor number the process holds open on `path`, or -1.
int openFdOf(const std::string& path) {
  // The links under /proc/self/fd hold resolved paths, so the wanted path is resolved too before
  // comparing.
  auto want = std::filesystem::canonical(path);
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close between the listing and this read; the error code lets the loop skip
    // it.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(LoggingTest, CloseWaitsForTheLineBeingWritten) {
  auto path = logging::Init({.dir = dir.path()}).value();
  // A pipe stands in for the run file, so a long line stays mid-write until the test reads it.
  int runFd = openFdOf(path);
  ASSERT_GE(runFd, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Puts the pipe's write end under the number the logger already uses. Closing the spare end next
  // leaves the logger's descriptor as the only writer, so the reads below can reach end of file.
  ASSERT_GE(::dup2(p[1], runFd), 0);
  ::close(p[1]);
  // 512 KiB is well beyond the usual 64 KiB pipe buffer on Linux, so the write blocks until
  // something reads.
  std::string big(512 << 10, 'x');
  std::jthread writer([&] { logging::L().info("long line", {{"text", big}}); });
  // Waits for the first bytes, so that Close is called during the write and not before it.
  pollfd pfd{p[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "the line started";

  auto closed = std::async(std::launch::async, [] { return logging::Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Close returned while a line was half written";
  std::string drained;
  char buf[65536];
  // Draining lets the writer finish; read returns 0 once Close has shut the last write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) drained.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_TRUE(closed.get());
  writer.join();

  // The size must be the prefix before the text, the text itself, and the 3 closing characters:
  // quote, brace and newline.
  EXPECT_EQ(drained.size(), big.size() + drained.find(big) + 3) << "the whole line reached the run file";
  auto latest = readLines(dir.file("latest.log"));
  // These are log.init and the long line; log.init reached both files before the pipe was swapped
  // in.
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[1]["text"].get<std::string>().size(), big.size()) << "and latest.log, before it was closed";
}

TEST(LogTime, Rfc3339WithTrailingZerosRemoved) {
  using namespace std::chrono;
  auto base = system_clock::time_point(seconds(1740837902));  // 2025-03-01T14:05:02Z
  EXPECT_EQ(logging::formatLogTime(base), "2025-03-01T14:05:02Z");
  // The fraction is nanoseconds with the zeros at its end cut: 123 ms is .123000000 and prints as
  // .123, while 5 ns needs all nine digits.
  EXPECT_EQ(logging::formatLogTime(base + milliseconds(123)), "2025-03-01T14:05:02.123Z");
  EXPECT_EQ(logging::formatLogTime(base + nanoseconds(5)), "2025-03-01T14:05:02.000000005Z");
}
