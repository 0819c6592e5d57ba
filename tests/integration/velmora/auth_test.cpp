// Token behaviour against the dev cloud: device login, single-flight refresh,
// invalid_grant, and the not-connected paths.
#include <sys/stat.h>

#include <thread>

#include "cloud_test.hpp"
#include "core/fs.hpp"

using namespace velmora;
using namespace std::chrono;

namespace {

using AuthTest = CloudTest;

TEST_F(AuthTest, DeviceLoginStoresTheToken) {
  auto c = newClient();
  EXPECT_FALSE(c->Status(ctx).value().Connected);
  auto dev = c->StartDeviceFlow(ctx);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->Interval, 5);
  EXPECT_EQ(dev->VerificationURIComplete, dev->VerificationURI + "?user_code=" + dev->UserCode);
  EXPECT_EQ(received("/oauth/device/code").at(0)["form"],
            (nlohmann::ordered_json{{"client_id", "velmorik"}, {"scope", "api:interviews"}}));

  auto pending = c->PollDeviceFlow(ctx, dev->DeviceCode);
  ASSERT_FALSE(pending);
  ASSERT_TRUE(pending.error().as<HTTPError>());
  EXPECT_EQ(pending.error().as<HTTPError>()->Code, "authorization_pending");
  EXPECT_FALSE(core::fileExists(tokenPath()));

  cloud().approve(dev->UserCode);
  ASSERT_TRUE(c->PollDeviceFlow(ctx, dev->DeviceCode));
  EXPECT_TRUE(c->Status(ctx).value().Connected);
  struct stat st{};
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto stored = loadToken(tokenPath()).value();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->RefreshToken.empty());
  EXPECT_NEAR(duration_cast<seconds>(stored->ExpiresAt - system_clock::now()).count(), 3600, 5);
  // A new client for the same target reads the same file.
  EXPECT_TRUE(newClient()->Status(ctx).value().Connected);

  ASSERT_TRUE(c->Disconnect());
  EXPECT_FALSE(core::fileExists(tokenPath()));
  EXPECT_FALSE(c->Status(ctx).value().Connected);
  EXPECT_TRUE(c->Disconnect()) << "a missing file is fine";
}

TEST_F(AuthTest, ConcurrentCallersShareOneRefresh) {
  auto old = storeIssuedToken(seconds(20));  // inside the 30-second margin: stale
  auto c = newClient();
  // Hold the refresh answer back so both callers overlap.
  cloud().fault(R"({"path": "/oauth/token", "kind": "slow", "delay_ms": 300})");
  core::Result<std::string> a = core::fail("unset"), b = core::fail("unset");
  {
    std::jthread t1([&] { a = c->AccessToken(ctx); });
    std::jthread t2([&] { b = c->AccessToken(ctx); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, old.AccessToken);
  auto reqs = received("/oauth/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["form"]["grant_type"], "refresh_token");
  EXPECT_EQ(reqs[0]["form"]["refresh_token"], old.RefreshToken);
  EXPECT_EQ(reqs[0]["authorization"], "");
  auto stored = loadToken(tokenPath()).value();
  EXPECT_EQ(stored->AccessToken, *a);
  EXPECT_EQ(stored->RefreshToken, old.RefreshToken) << "the answer's refresh token is kept";
  // Fresh now: no further refresh.
  ASSERT_TRUE(c->GetLiveSyncAccount(ctx));
  EXPECT_EQ(received("/oauth/token").size(), 1u);
}

// A proxy that refused the token at its handshake hands it back: it is refreshed
// although its expiry is an hour away, once for every caller that saw it refused.
TEST_F(AuthTest, ARefusedTokenIsRefreshedBeforeItsExpiryOnce) {
  auto old = storeIssuedToken(hours(1));
  auto c = newClient();
  cloud().fault(R"({"path": "/oauth/token", "kind": "slow", "delay_ms": 300})");
  core::Result<std::string> a = core::fail("unset"), b = core::fail("unset");
  {
    std::jthread t1([&] { a = c->AccessToken(ctx, old.AccessToken); });
    std::jthread t2([&] { b = c->AccessToken(ctx, old.AccessToken); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(*a, old.AccessToken);
  EXPECT_EQ(*a, *b);
  // Refused again after the refresh: the new token is the answer, with no second refresh.
  EXPECT_EQ(c->AccessToken(ctx, old.AccessToken).value(), *a);
  EXPECT_EQ(c->AccessToken(ctx).value(), *a);
  EXPECT_EQ(received("/oauth/token").size(), 1u);
}

TEST_F(AuthTest, WaiterGivesUpWithItsOwnContext) {
  storeIssuedToken(seconds(10));
  auto c = newClient();
  cloud().fault(R"({"path": "/oauth/token", "kind": "slow", "delay_ms": 800})");
  core::Result<std::string> refresher = core::fail("unset");
  std::jthread t1([&] { refresher = c->AccessToken(ctx); });
  // Wait until the refresh is on the wire, so the next caller becomes a waiter.
  while (received("/oauth/token").empty()) std::this_thread::yield();
  auto [short_ctx, cancel] = core::withTimeout(ctx, milliseconds(100));
  auto waited = c->AccessToken(short_ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(core::ErrDeadlineExceeded()));
  t1.join();
  EXPECT_TRUE(refresher) << refresher.error().message();
}

TEST_F(AuthTest, InvalidGrantDisconnectsEveryWaiter) {
  ASSERT_TRUE(saveToken(tokenPath(), Token{"at_gone", "rt_revoked", system_clock::now() - hours(1)}));
  auto c = newClient();
  cloud().fault(R"({"path": "/oauth/token", "kind": "slow", "delay_ms": 300})");
  core::Result<std::string> a = core::fail("unset"), b = core::fail("unset");
  {
    std::jthread t1([&] { a = c->AccessToken(ctx); });
    std::jthread t2([&] { b = c->AccessToken(ctx); });
  }
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_TRUE(a.error().is(ErrNotConnected()));
  EXPECT_TRUE(b.error().is(ErrNotConnected()));
  EXPECT_EQ(received("/oauth/token").size(), 1u);
  EXPECT_FALSE(core::fileExists(tokenPath()));
  EXPECT_FALSE(c->Status(ctx).value().Connected);
}

TEST_F(AuthTest, FailedRefreshKeepsTheStaleToken) {
  auto old = storeIssuedToken(seconds(-5));
  auto c = newClient();
  cloud().fault(R"({"path": "/oauth/token", "kind": "status", "status": 502})");
  auto st = c->Status(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "velmora: HTTP 502: Bad Gateway");
  EXPECT_EQ(loadToken(tokenPath()).value()->AccessToken, old.AccessToken);
  EXPECT_TRUE(c->Status(ctx).value().Connected) << "the next call refreshes again";
  EXPECT_EQ(received("/oauth/token").size(), 2u);
}

TEST_F(AuthTest, TokensThatNeedNoOrCannotHaveARefresh) {
  // No known expiry: never stale.
  ASSERT_TRUE(saveToken(tokenPath(), Token{cloud().issueTokens()["access_token"], "", {}}));
  EXPECT_TRUE(newClient()->GetLiveSyncAccount(ctx));
  // Expired without a refresh token: not connected, the file stays.
  ASSERT_TRUE(saveToken(tokenPath(), Token{"at_x", "", system_clock::now() - hours(1)}));
  auto st = newClient()->GetLiveSyncAccount(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNotConnected()));
  EXPECT_TRUE(core::fileExists(tokenPath()));
  // A corrupt file: deleted at construction, nothing sent.
  tmp_.write("Velmorik/velmora-token-local.json", "{");
  auto c = newClient();
  EXPECT_FALSE(core::fileExists(tokenPath()));
  EXPECT_TRUE(c->DeleteLiveSyncFolder(ctx, "f").error().is(ErrNotConnected()));
  EXPECT_TRUE(received("/oauth/token").empty());
  EXPECT_TRUE(received("/api/live-sync/folders/f").empty());
}

}  // namespace
