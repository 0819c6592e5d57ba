// The account operations of the application against the dev cloud: the
// device login driven as the interface drives it, status, expiry, refusal and
// disconnect, through the exported operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "core/fs.hpp"
#include "devcloud_fixture.hpp"
#include "log_capture.hpp"
#include "recording_shell.hpp"
#include "temp_dir.hpp"
#include "velmora/records.hpp"
#include "velmora/token_store.hpp"

using testing::ElementsAre;
using namespace std::chrono;

namespace {

// Drives the account operations against a dev cloud that the whole suite shares, while each test
// gets its own directory, environment, clock and application. SetUp clears the cloud, points the
// environment at it and only then starts the application. The tests steer the service through
// approve, deny and injected faults, move time with the fake clock, and compare what the
// operations return with the token file on disk. Some write that file themselves to begin with a
// stored login.
class AccountTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The check keeps the running cloud when the suite is set up again, as --gtest_repeat does.
    if (!cloud_) cloud_ = std::make_unique<testsupport::DevCloud>();
  }
  void SetUp() override {
    // The cloud outlives the single test, so what the previous one left there has to go first;
    // ExpiredLoginIsNotPolled counts on an empty request list.
    cloud_->reset();
    env_.set("XDG_CONFIG_HOME", tmp_.path());
    env_.set("VELMORA_LOCAL_HOST", cloud_->localHostSpec());
    env_.set("DB_PATH", tmp_.path() + "/velmora.sqlite");  // the pull after login writes here
    app_.startup(&shell_);
  }
  std::string tokenPath() const {
    // Must match the name the application builds, API port before web port, because tests both
    // plant tokens here and look for the one a login writes.
    return tmp_.path() + "/Velmorik/velmora-token-local-" + std::to_string(cloud_->apiPort()) + "-" +
           std::to_string(cloud_->webPort()) + ".json";
  }
  app::VelmoraAccountStatus poll() {
    auto st = app_.PollVelmoraConnect();
    EXPECT_TRUE(st) << st.error().message();
    // A failed poll is recorded and an empty status returned, so the caller's comparisons still
    // run. The message after EXPECT_TRUE is evaluated only on failure, when there is an error to
    // read.
    return st.value_or(app::VelmoraAccountStatus{});
  }
  std::string status() {
    auto st = app_.GetVelmoraAccountStatus();
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->State : "";
  }

  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  core::FakeClock clock_{system_clock::now()};
  testsupport::RecordingShell shell_;
  // Declared after the clock and the shell it gets pointers to, so it is destroyed before them.
  app::App app_{app::AppOptions{&clock_}};
  static inline std::unique_ptr<testsupport::DevCloud> cloud_;
};

TEST_F(AccountTest, DeviceLoginFromDisconnectedToConnected) {
  auto before = app_.GetVelmoraAccountStatus().value();
  // Compared as text, so the order of the keys counts, and so does the absence of username, plan
  // and webUrl while disconnected.
  EXPECT_EQ(nlohmann::ordered_json(before).dump(),
            fmt::format(R"({{"state":"disconnected","connected":false,"target":"local-{}-{}","baseUrl":"http://localhost:{}"}})",
                        cloud_->apiPort(), cloud_->webPort(), cloud_->apiPort()));

  auto flow = app_.ConnectVelmora();
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(flow->PollAfterSeconds, 5);
  // Nothing has advanced the fake clock, so the expiry is exactly 600 s from its time. Cutting to
  // whole seconds leaves no fraction in the text.
  EXPECT_EQ(flow->ExpiresAt, velmora::formatRFC3339(floor<seconds>(clock_.now() + seconds(600)), true));
  EXPECT_THAT(shell_.urls(), ElementsAre(flow->VerificationURIComplete));

  auto pending = poll();
  EXPECT_EQ(pending.State, "authorization_pending");
  EXPECT_FALSE(pending.Connected);
  EXPECT_EQ(pending.UserCode, flow->UserCode);

  // Two "slow_down" answers raise the interval from 5 to 15.
  cloud_->fault(R"({"path": "/oauth/token", "kind": "json", "status": 400, "times": 2, "body": {"error": "slow_down"}})");
  // The fake clock stands still between these polls, and each is still expected to reach the
  // service: 5 + 5 = 10, then 10 + 5 = 15.
  EXPECT_EQ(poll().PollAfterSeconds, 10);
  EXPECT_EQ(poll().PollAfterSeconds, 15);
  // The plain status has to carry the raised interval too, not the 5 the login began with.
  EXPECT_EQ(app_.GetVelmoraAccountStatus().value().PollAfterSeconds, 15);

  cloud_->approve(flow->UserCode);
  auto connected = poll();
  EXPECT_EQ(connected.State, "connected");
  EXPECT_TRUE(connected.Connected);
  EXPECT_EQ(connected.Username, "dev-researcher");
  EXPECT_EQ(connected.Plan, "Team");
  EXPECT_EQ(connected.WebURL, "http://localhost:" + std::to_string(cloud_->webPort()));
  EXPECT_TRUE(core::fileExists(tokenPath()));
  EXPECT_EQ(poll().State, "connected") << "no login pending: the plain status";

  ASSERT_TRUE(app_.DisconnectVelmora());
  EXPECT_EQ(status(), "disconnected");
  EXPECT_FALSE(core::fileExists(tokenPath()));
}

TEST_F(AccountTest, ExpiredLoginIsNotPolled) {
  ASSERT_TRUE(app_.StartVelmoraDeviceFlow());
  // One second past the 600 s the login is valid for.
  clock_.advance(seconds(601));
  EXPECT_EQ(poll().State, "expired");
  // The expiry is decided from the clock alone, without asking the service.
  EXPECT_TRUE(cloud_->requests("/oauth/token").empty());
  EXPECT_EQ(status(), "disconnected") << "expired is the answer to one poll";
}

TEST_F(AccountTest, RefusedAndServiceExpiredLogins) {
  ASSERT_TRUE(app_.ConnectVelmora());
  cloud_->deny();
  EXPECT_EQ(poll().State, "access_denied");
  // The refusal is reported once and ends the login, so this poll gives the plain status.
  EXPECT_EQ(poll().State, "disconnected");

  // The service says the code expired, but a token is stored meanwhile: connected wins.
  auto issued = cloud_->issueTokens();
  // The empty braces leave ExpiresAt at its zero value, which stands for no known expiry.
  ASSERT_TRUE(velmora::saveToken(tokenPath(), {issued["access_token"], issued["refresh_token"], {}}));
  // The token was written past the application after it had already run operations in this test.
  // ConnectedWithoutAccountDetails saves its token before its first operation and needs no reset.
  app_.resetVelmoraClient();
  ASSERT_TRUE(app_.ConnectVelmora());
  cloud_->fault(R"({"path": "/oauth/token", "kind": "json", "status": 400, "body": {"error": "expired_token"}})");
  EXPECT_EQ(poll().State, "connected");
}

TEST_F(AccountTest, OtherPollErrorsKeepTheLogin) {
  ASSERT_TRUE(app_.ConnectVelmora());
  // Without "times" the fault is expected to answer one request only, so the second poll gets the
  // cloud's own answer and shows that the login survived the 502.
  cloud_->fault(R"({"path": "/oauth/token", "kind": "status", "status": 502})");
  auto st = app_.PollVelmoraConnect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "velmora: HTTP 502: Bad Gateway");
  EXPECT_EQ(poll().State, "authorization_pending");
}

TEST_F(AccountTest, ConnectedWithoutAccountDetails) {
  auto issued = cloud_->issueTokens();
  ASSERT_TRUE(velmora::saveToken(tokenPath(), {issued["access_token"], issued["refresh_token"], {}}));
  // A failing account request must not undo the connected state; only username and plan drop out
  // of the expected JSON.
  cloud_->fault(R"({"path": "/api/live-sync/account", "kind": "status", "status": 500})");
  auto st = app_.GetVelmoraAccountStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(nlohmann::ordered_json(*st).dump(),
            fmt::format(R"({{"state":"connected","connected":true,"webUrl":"http://localhost:{}","target":"local-{}-{}","baseUrl":"http://localhost:{}"}})",
                        cloud_->webPort(), cloud_->apiPort(), cloud_->webPort(), cloud_->apiPort()));
}

TEST_F(AccountTest, UnreachableServiceIsAnErrorNotDisconnected) {
  auto port = testsupport::freePort();
  env_.set("VELMORA_LOCAL_HOST", "local_" + std::to_string(port) + "|1");
  // Both numbers of the spec go into the name: "local_4100|1" gives
  // velmora-token-local-4100-1.json.
  auto path = tmp_.path() + "/Velmorik/velmora-token-local-" + std::to_string(port) + "-1.json";
  // Expired an hour ago but with a refresh token beside it: a login is on file, so an unreachable
  // service must come back as an error.
  ASSERT_TRUE(velmora::saveToken(path, {"at", "rt", system_clock::now() - hours(1)}));
  auto st = app_.GetVelmoraAccountStatus();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), testing::StartsWith("call Velmora:"));
}

// The interface shows a sentence a researcher can act on; the log keeps what failed.
TEST_F(AccountTest, UnreachableServiceReadsAsOneSentenceInTheInterface) {
  testsupport::LogCapture log;
  auto port = testsupport::freePort();
  // Set after startup, yet the sentence expected below names this port, so the target has to be
  // read from the environment at the time of the call.
  env_.set("VELMORA_LOCAL_HOST", "local_" + std::to_string(port) + "|1");
  auto b = app::makeBindings(app_);
  auto flow = b.callText("ConnectVelmora", "[]");
  ASSERT_EQ(flow.kind, app::CallResult::Kind::Failed);
  EXPECT_EQ(flow.error, "Can't reach Velmora at localhost:" + std::to_string(port) +
                            ". Check your connection and try again.");
  EXPECT_EQ(log.count("operation failed"), 1);
  // Other failures reach the interface as the operation wrote them.
  EXPECT_EQ(b.callText("SynthesizeHypothesesFromNotes", R"(["notes"])").error, "hypothesis synthesis is removed");
}

TEST_F(AccountTest, AutoApprovedLoginThroughTheBindings) {
  // The fixture's cloud would keep the poll at authorization_pending until approve is called; this
  // one grants the login by itself.
  testsupport::DevCloud autoCloud({.autoApprove = true});
  env_.set("VELMORA_LOCAL_HOST", autoCloud.localHostSpec());
  auto b = app::makeBindings(app_);
  auto flow = b.callText("ConnectVelmora", "[]");
  ASSERT_EQ(flow.kind, app::CallResult::Kind::Ok) << flow.error;
  EXPECT_THAT(flow.json, testing::HasSubstr(R"("pollAfterSeconds":5)"));
  auto polled = b.callText("PollVelmoraConnect", "[]");
  ASSERT_EQ(polled.kind, app::CallResult::Kind::Ok) << polled.error;
  auto j = nlohmann::ordered_json::parse(polled.json);
  EXPECT_EQ(j["state"], "connected");
  EXPECT_EQ(j["username"], "dev-researcher");
  // An operation without a result still answers with valid JSON.
  EXPECT_EQ(b.callText("DisconnectVelmora", "[]").json, "null");
  EXPECT_EQ(nlohmann::ordered_json::parse(b.callText("GetVelmoraAccountStatus", "[]").json)["state"], "disconnected");
}

}  // namespace
