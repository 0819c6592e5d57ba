// The readable log bundle over real log folders: line form, section discovery
// and order, and files that are empty, missing or damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/bundle.hpp"
#include "logging/testing.hpp"
#include "temp_dir.hpp"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Runs each stored line through readableLogLine and compares the whole result. Known fields come
// first in a fixed order (time, level, component, ids, msg) and the rest follow by key, so b, a, c
// comes out as a, b, c. Numbers take their shortest form, 3.0 becoming 3. The pid, log file
// fields, nulls and empty strings are dropped, while false stays. A line with nothing left to
// show, or one that is no JSON object, comes back as it was, less its outer spaces.
TEST(ReadableLine, Table) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"time":"2025-03-01T14:05:02.123Z","level":"INFO","msg":"started","component":"session","call_id":7,"new_call":true})",
       "time=2025-03-01T14:05:02.123Z level=INFO component=session call_id=7 msg=started new_call=true"},
      {R"({"msg":"m","b":3.0,"a":0.25,"c":-2,"d":1e21,"e":2.5e-7})", "msg=m a=0.25 b=3 c=-2 d=1e+21 e=2.5e-07"},
      {R"({"msg":"m","pid":12,"log_file":"/l/run.log","log_path":"x","z":null,"y":"","x":false})", "msg=m x=false"},
      {R"({"msg":"m","list":[1,"a"],"obj":{"k":{"n":1}}})", R"(msg=m list=[1,"a"] obj={"k":{"n":1}})"},
      {R"(  {"batch_id":3,"session_id":2,"call_id":1,"level":"WARN"}  )", "level=WARN call_id=1 session_id=2 batch_id=3"},
      {R"({"pid":1,"log_file":"f"})", R"({"pid":1,"log_file":"f"})"},
      {"panic: runtime error", "panic: runtime error"},
      {"  [1, 2] ", "[1, 2]"},
      {R"({"msg":"unterminated)", R"({"msg":"unterminated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::readableLogLine(c.line), c.want) << c.line;
}

// Reduces each section to its title and bare file name, so expectations don't depend on the
// temporary folder's path. With no slash, rfind gives npos and adding 1 wraps to 0, which keeps
// the whole path.
std::vector<std::string> titlesAndNames(const std::vector<logging::LogSection>& sections) {
  std::vector<std::string> out;
  for (auto& s : sections) out.push_back(s.title + " | " + s.path.substr(s.path.rfind('/') + 1));
  return out;
}

TEST(Sections, RunFilesThenWorkerThenOthersAndNeverLatest) {
  testsupport::TempDir dir;
  // Written out of order, so the order checked below can only come from the discovery itself.
  for (auto name : {"zeta.log", "hypotheses-worker.log", "run-20250302-000000.log", "latest.log", "alpha.log",
                    "run-20250301-000000.log", "notes.txt"})
    dir.write(name, "x\n");
  // A folder whose name ends in .log must not become a section, nor may the file inside it be
  // found.
  dir.write("nested.log/inside.log", "x\n");
  auto sections = logging::discoverLogSections(dir.path());
  ASSERT_TRUE(sections) << sections.error().message();
  EXPECT_EQ(titlesAndNames(*sections),
            (std::vector<std::string>{"Velmora Live app | run-20250301-000000.log",
                                      "Velmora Live app | run-20250302-000000.log",
                                      "Hypotheses worker | hypotheses-worker.log", "alpha | alpha.log", "zeta | zeta.log"}));
  // A missing folder counts as having no logs: the result is an empty list and not an error.
  EXPECT_TRUE(logging::discoverLogSections(dir.file("missing"))->empty());
}

TEST(Sections, EmptyMissingAndDamagedFiles) {
  testsupport::TempDir dir;
  // Blank lines are not counted, so two of them still give 0 lines and the empty marker.
  auto empty = dir.write("run-1.log", "\n  \n");
  EXPECT_EQ(logging::sectionText({"App", empty}), "──────── App (run-1.log, 0 lines) ────────\n(empty)\n");
  // An empty path means no file was found and the header says so; a path whose file is gone, as in
  // the next check, keeps its name and reads as empty.
  EXPECT_EQ(logging::sectionText({"Gone", ""}), "──────── Gone (missing) ────────\n(log file not found)\n");
  EXPECT_EQ(logging::sectionText({"Gone", dir.file("vanished.log")}),
            "──────── Gone (vanished.log, 0 lines) ────────\n(empty)\n");

  // Four lines on disk, one of them blank, are reported as 3, and only the JSON one is rewritten.
  auto lines = dir.write("w.log", "first\n\n" R"({"msg":"second","n":1})" "\nthird\n");
  EXPECT_EQ(logging::sectionText({"W", lines}), "──────── W (w.log, 3 lines) ────────\nfirst\nmsg=second n=1\nthird\n");

  // A line of exactly 1 MiB is read; a longer one stops the reading there.
  auto limit = dir.write("limit.log", std::string(1 << 20, 'a') + "\nafter\n");
  EXPECT_THAT(logging::sectionText({"L", limit}), HasSubstr("(limit.log, 2 lines)"));
  // The third line is 2 MiB, over the limit. The two lines before it are kept, "lost" after it is
  // never reached, and the header drops its count because the total is unknown.
  auto damaged = dir.write("damaged.log", "one\ntwo\n" + std::string(2 << 20, 'x') + "\nlost\n");
  auto text = logging::sectionText({"D", damaged});
  // MatchesRegex must match the whole text, so this also shows that nothing follows the read
  // error.
  EXPECT_THAT(text, MatchesRegex("──────── D \\(damaged\\.log\\) ────────\none\ntwo\n\\(read error: [^\n]*1 MiB\\)\n"));
}

TEST(BundleText, HeaderAndSectionsOfTheLogFolder) {
  logging::resetForTesting();  // the folder comes from LOG_DIR only before logging starts
  testsupport::TempDir dir;
  testsupport::EnvGuard env{{{"LOG_DIR", dir.path()}}};
  dir.write("latest.log", "ignored\n");
  // With only latest.log present the bundle is a bare header with Files: 0, which still counts as
  // success.
  auto onlyLatest = logging::BundleText();
  ASSERT_TRUE(onlyLatest) << onlyLatest.error().message();
  // The Host line is optional in the pattern, so the check holds whether or not the bundle names a
  // host.
  EXPECT_THAT(*onlyLatest, MatchesRegex("=== Velmora — session logs ===\n"
                                        "Exported: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
                                        "(Host: [^\n]+\n)?"
                                        "Log dir: " + dir.path() + "\nFiles: 0\n"));

  dir.write("run-1.log", R"({"time":"t","level":"INFO","msg":"log.init","pid":3})" "\n");
  // An empty file is still a section and still counts towards Files: 2.
  dir.write("hypotheses-worker.log", "");
  auto two = logging::BundleText();
  ASSERT_TRUE(two);
  // Sections are parted by one blank line, and the pid of the stored line is gone from the
  // readable one.
  EXPECT_THAT(*two, HasSubstr("Files: 2\n\n──────── Velmora Live app (run-1.log, 1 lines) ────────\n"
                              "time=t level=INFO msg=log.init\n"
                              "\n──────── Hypotheses worker (hypotheses-worker.log, 0 lines) ────────\n(empty)\n"));
}

TEST(BundleText, UnlistableFolderFails) {
  logging::resetForTesting();
  testsupport::TempDir dir;
  auto file = dir.write("not-a-dir", "x");
  // LOG_DIR names a regular file here. Unlike a missing folder, that has to fail and not pass for
  // an empty set of logs.
  testsupport::EnvGuard env{{{"LOG_DIR", file}}};
  auto text = logging::BundleText();
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), HasSubstr("not a directory"));
}

}  // namespace
