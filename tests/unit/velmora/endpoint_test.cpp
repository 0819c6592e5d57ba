// Targets: host specifications, target names, token paths and the active endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "velmora/endpoint.hpp"

using testing::HasSubstr;
using namespace velmora;

namespace {

TEST(ParseHostSpec, AcceptsTheKnownForms) {
  struct Case {
    std::string spec;
    Endpoint want;
  } cases[] = {
      {"  PRODUCTION ", Targets().at("prod")},
      {"dev", Targets().at("dev")},
      {"Development", Targets().at("dev")},
      {"local_9000|4000", {"local-9000-4000", "Local 9000", "http://localhost:9000", "http://localhost:4000"}},
      {"local_8080|3001", Targets().at("local")},
      {"Local_8080|3001", Targets().at("local")},
      {"https://example.com/api/v1?x=1", {"custom", "https://example.com", "https://example.com", "https://example.com"}},
      {"http://127.0.0.1:9999", {"custom", "http://127.0.0.1:9999", "http://127.0.0.1:9999", "http://127.0.0.1:9999"}},
      {Targets().at("dev").BaseURL, Targets().at("dev")},
      {productionOrigin() + "/x", Targets().at("prod")},
  };
  for (auto& c : cases) {
    auto got = ParseHostSpec(c.spec);
    // The streamed got.error() is evaluated only when the assertion fails, which is when the
    // result holds an error.
    ASSERT_TRUE(got) << c.spec << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.spec;
  }
}

TEST(ParseHostSpec, RejectsWithFixedTexts) {
  std::pair<const char*, const char*> cases[] = {
      {"  ", "host is required"},
      {"local_8080", "local host must look like local_<apiPort>|<webPort>"},
      {"local_abc|3001", "local api port \"abc\" is not a number"},
      {"local_8080|x1", "local web port \"x1\" is not a number"},
      {"HTTP://example.com",
       "unknown host \"HTTP://example.com\" (want prod, dev, local_<apiPort>|<webPort>, or an absolute URL)"},
      {"https://", "host URL \"https://\" is not absolute http(s)"},
      {"staging", "unknown host \"staging\" (want prod, dev, local_<apiPort>|<webPort>, or an absolute URL)"},
  };
  for (auto [spec, want] : cases) {
    auto got = ParseHostSpec(spec);
    ASSERT_FALSE(got) << spec;
    EXPECT_EQ(got.error().message(), want) << spec;
  }
}

// An empty result means the name is no known alias, as for "staging" and "local-9000-4000"; empty
// input maps to local instead.
TEST(NormalizeTarget, MapsAliases) {
  testsupport::EnvGuard env({{"VELMORA_LOCAL_HOST", std::nullopt}});
  // Skipping the three characters of "://" leaves the bare production host, which must map to prod
  // without its scheme.
  auto prodHost = productionOrigin().substr(productionOrigin().find("://") + 3);
  std::pair<std::string, std::string> cases[] = {
      {"", "local"},          {"Public_Dev", "dev"}, {"public-dev", "dev"}, {"development", "dev"},
      {" PROD ", "prod"},     {prodHost, "prod"},    {"localhost", "local"}, {"local-stack", "local"},
      {"staging", ""},        {"local-9000-4000", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(NormalizeTarget(in), want) << in;
}

// Aliases are reduced before the file name is built, so "Public_Dev" gives velmora-token-dev.json.
// A target that NormalizeTarget answers with an empty string, such as "staging", still gets a file
// under its own name.
TEST(TokenPathForTarget, UsesTheConfigDirectory) {
  testsupport::TempDir tmp;
  testsupport::EnvGuard env({{"XDG_CONFIG_HOME", tmp.path()}, {"VELMORA_LOCAL_HOST", std::nullopt}});
  auto dir = tmp.path() + "/Velmorik";
  std::pair<const char*, std::string> cases[] = {
      {"staging", dir + "/velmora-token-staging.json"},
      {"Public_Dev", dir + "/velmora-token-dev.json"},
      {"local-9000-4000", dir + "/velmora-token-local-9000-4000.json"},
      {"", dir + "/velmora-token-local.json"},
      {"prod", dir + "/velmora-token-prod.json"},
  };
  for (auto& [target, want] : cases) {
    auto got = TokenPathForTarget(target);
    ASSERT_TRUE(got) << target;
    EXPECT_EQ(*got, want) << target;
  }
  // The file name from before per-target files wins for prod once it exists.
  tmp.write("Velmorik/velmora-token.json", "{}");
  // This has to follow the loop, whose prod case expects velmora-token-prod.json while the older
  // file is absent.
  EXPECT_EQ(TokenPathForTarget("production").value(), dir + "/velmora-token.json");
}

TEST(TokenPathForTarget, FallsBackToHomeAndRejectsRelativeXDG) {
  testsupport::TempDir tmp;
  testsupport::EnvGuard env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", tmp.path()}});
  EXPECT_EQ(TokenPathForTarget("dev").value(), tmp.path() + "/.config/Velmorik/velmora-token-dev.json");
  // HOME is still set here, so a relative value is an error and not a reason to fall back to
  // ~/.config.
  env.set("XDG_CONFIG_HOME", "relative/dir");
  auto got = TokenPathForTarget("dev");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), testing::StartsWith("resolve OS app data directory: "));
}

// The variable is read on each call, so changing it between calls changes the answer within one
// process.
TEST(ActiveEndpoint, DeveloperBuildReadsLocalHost) {
  testsupport::EnvGuard env({{"VELMORA_LOCAL_HOST", std::nullopt}});
  EXPECT_EQ(ActiveEndpoint().value(), Targets().at("local"));
  env.set("VELMORA_LOCAL_HOST", " local_9100|4100 ");
  EXPECT_EQ(ActiveEndpoint().value().ID, "local-9100-4100");
  // ParseHostSpec accepts "dev", but this variable takes only the local_ form.
  env.set("VELMORA_LOCAL_HOST", "dev");
  EXPECT_EQ(ActiveEndpoint().error().message(), "VELMORA_LOCAL_HOST must be local_<apiPort>|<webPort>, got \"dev\"");
  env.set("VELMORA_LOCAL_HOST", "local_x|1");
  EXPECT_EQ(ActiveEndpoint().error().message(), "VELMORA_LOCAL_HOST: local api port \"x\" is not a number");
}

}  // namespace
