// The token file: permissions, atomic replacement, corrupt files, and the
// RFC 3339 expiry form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "temp_dir.hpp"
#include "velmora/client.hpp"
#include "velmora/token_store.hpp"

using namespace velmora;
using namespace std::chrono;

namespace {

// The mask strips the file type bits, leaving permissions that compare directly with values such
// as 0600. If stat fails, the test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The test creates neither cfg nor Velmorik, so saveToken has to make the directories as well as
// the file.
TEST(TokenStore, WritesOwnerOnlyFileInOwnerOnlyDirectory) {
  testsupport::TempDir tmp;
  auto path = tmp.path() + "/cfg/Velmorik/velmora-token-local.json";
  Token t{"acc", "ref", system_clock::now() + hours(1)};
  ASSERT_TRUE(saveToken(path, t));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(tmp.path() + "/cfg/Velmorik"), 0700);

  // Replacing leaves exactly one file behind: no temporary siblings.
  Token t2{"acc2", "", {}};
  ASSERT_TRUE(saveToken(path, t2));
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path() + "/cfg/Velmorik")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  auto loaded = loadToken(path).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AccessToken, "acc2");
  // An unset expiry is written as year 1 and must load back as TimePoint{}.
  EXPECT_EQ(loaded->ExpiresAt, TimePoint{});
  // Members in their fixed order, compact.
  EXPECT_EQ(core::readFile(path).value(), R"({"access_token":"acc2","refresh_token":"","expires_at":"0001-01-01T00:00:00Z"})");
}

// The result has two layers: a missing or corrupt file is a success holding no token, not an
// error. Each body breaks a different rule: syntax, object shape, member type and date format.
TEST(TokenStore, MissingAndCorruptFiles) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(loadToken(tmp.file("none.json")).value());
  for (auto body : {"{", "[]", R"({"access_token":5})", R"({"expires_at":"yesterday"})"}) {
    auto path = tmp.write("t.json", body);
    auto got = loadToken(path);
    ASSERT_TRUE(got) << body;
    EXPECT_FALSE(*got) << body;
    EXPECT_FALSE(core::fileExists(path)) << body << " should be deleted";
  }
}

// A file cannot replace a directory, so the save fails at its target, and the loop then checks
// that the directory is the sole entry left.
TEST(TokenStore, FailedReplaceLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  auto path = tmp.write("Velmorik/velmora-token-local.json/occupied", "");  // the token path is a directory
  auto tokenPath = core::dirName(path);
  auto st = saveToken(tokenPath, Token{"new", "r", {}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), testing::StartsWith("persist Velmora token: "));
  for (auto& e : std::filesystem::directory_iterator(tmp.path() + "/Velmorik"))
    EXPECT_EQ(e.path().filename(), "velmora-token-local.json");
}

TEST(RFC3339, LocalOffsetAndTrimmedFraction) {
  testsupport::EnvGuard env;
  // POSIX zone strings count hours west as positive, so "BRT+3" is -03:00 and 22:13:20 UTC prints
  // as 19:13:20.
  env.set("TZ", "BRT+3");  // a fixed zone three hours west of UTC
  tzset();
  auto t = TimePoint(seconds(1'700'000'000) + milliseconds(250));
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T19:13:20.25-03:00");
  EXPECT_EQ(formatRFC3339(t, true), "2023-11-14T22:13:20.25Z");
  for (auto text : {"2023-11-14T19:13:20.25-03:00", "2023-11-14T22:13:20.250000000Z", "2023-11-14T23:13:20.25+01:00"})
    EXPECT_EQ(parseRFC3339(text), t) << text;
  // Seven nanoseconds need all nine fraction digits, .250000007, so any rounding would break the
  // round trip.
  EXPECT_EQ(parseRFC3339(formatRFC3339(t + nanoseconds(7))), t + nanoseconds(7));
  // tzset runs again after the variable is cleared; otherwise later tests in this process could
  // keep the zone.
  env.unset("TZ");
  tzset();
}

}  // namespace
