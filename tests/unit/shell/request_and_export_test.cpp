// Browser mode's small rules on their own: reading the token from a request
// target, and naming files in the export directory without overwriting any.
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "shell/web/export_dir.hpp"
#include "shell/web/request_checks.hpp"
#include "temp_dir.hpp"

namespace {

TEST(RequestChecks, ReadsTheTokenFromTheQuery) {
  struct Case {
    const char* target;
    const char* want;
  };
  // The name must match in full, so "tokens" is not "token". Escapes are decoded, %2B to a plus
  // and %20 to a space, but a value with a broken escape comes back as it was sent. A missing
  // parameter and one with no value both give an empty string.
  for (auto c : std::initializer_list<Case>{
           {"/events?token=abc", "abc"},
           {"/events?x=1&token=abc&y=2", "abc"},
           {"/events?token=a%2Bb%20c", "a+b c"},
           {"/events?token=bad%zz", "bad%zz"},
           {"/events?tokens=abc", ""},
           {"/events?token", ""},
           {"/events", ""},
       }) {
    EXPECT_EQ(shell::web::queryParam(c.target, "token"), c.want) << c.target;
  }
  EXPECT_EQ(shell::web::targetPath("/rpc/AppVersion?x=1"), "/rpc/AppVersion");
}

TEST(RequestChecks, AcceptsOnlyTheExactTokenAndOwnAddress) {
  EXPECT_TRUE(shell::web::bearerMatches("Bearer s3cret", "s3cret"));
  // Each header misses in one way: a character short, a trailing space, the scheme in lower case,
  // no scheme, no token, nothing at all.
  for (auto header : {"Bearer s3cre", "Bearer s3cret ", "bearer s3cret", "s3cret", "Bearer ", ""}) {
    EXPECT_FALSE(shell::web::bearerMatches(header, "s3cret")) << header;
  }
  EXPECT_FALSE(shell::web::sameSecret("", "")) << "an unset token must never match";
  EXPECT_TRUE(shell::web::hostAllowed("localhost:8123", 8123));
  EXPECT_FALSE(shell::web::hostAllowed("127.0.0.1:8124", 8123));
  // The host is compared in full, so a longer name that merely begins with the loopback address is
  // refused.
  EXPECT_FALSE(shell::web::hostAllowed("127.0.0.1.evil.example:8123", 8123));
  // A request without an Origin header passes, but the literal text "null" does not, nor does the
  // right address under another scheme.
  EXPECT_TRUE(shell::web::originAllowed(std::nullopt, 8123));
  EXPECT_FALSE(shell::web::originAllowed("null", 8123));
  EXPECT_FALSE(shell::web::originAllowed("https://127.0.0.1:8123", 8123));
}

TEST(ExportDir, NumbersNamesThatAreTakenAndCreatesTheFolder) {
  testsupport::TempDir tmp;
  auto dir = tmp.file("exports/nested");
  // Reserving a name takes it at once: nothing is written between the calls, yet each repeat gets
  // the next number. A failure turns into "error", which matches no expected path.
  auto take = [&](std::string_view name) { return shell::web::reserveExportPath(dir, name).value_or("error"); };
  EXPECT_EQ(take("notes"), dir + "/notes");
  EXPECT_EQ(take("notes"), dir + "/notes (2)");
  EXPECT_EQ(take("notes"), dir + "/notes (3)");
  // A leading dot does not start an extension, so the number goes after the whole name.
  EXPECT_EQ(take(".env"), dir + "/.env");
  EXPECT_EQ(take(".env"), dir + "/.env (2)");
  EXPECT_EQ(take("logs.tar.zip"), dir + "/logs.tar.zip");
  // Only the last extension counts, and the number goes in front of it.
  EXPECT_EQ(take("logs.tar.zip"), dir + "/logs.tar (2).zip");
  EXPECT_EQ(take(""), dir + "/export");
}

TEST(ExportDir, DefaultsToDownloadsUnlessSet) {
  testsupport::EnvGuard env({{"EXPORT_DIR", std::nullopt}, {"HOME", "/home/someone"}});
  EXPECT_EQ(shell::web::exportDir(), "/home/someone/Downloads");
  env.set("EXPORT_DIR", "  /srv/exports/ ");
  // Outer spaces and the trailing slash are removed from the variable's value.
  EXPECT_EQ(shell::web::exportDir(), "/srv/exports");
}

}  // namespace
