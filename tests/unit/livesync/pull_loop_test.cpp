// The pull loop's own rules without a cloud: the period of Run on a manual
// clock, failure kinds, and the stale rule of a failing pull.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "livesync/pull.hpp"
#include "temp_dir.hpp"
#include "velmora/errors.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// The third pull cancels the context from inside OpenStore, so Run ends without sleeping again: 3
// pulls but 2 sleeps. The first pull comes before any sleep. With the manual clock the 30-second
// periods pass at once.
TEST(PullLoop, PullsAtOnceThenOncePerPeriod) {
  testsupport::TempDir dir;
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context());
  int pulls = 0;
  livesync::Deps deps{
      .OpenStore =
          [&]() -> core::Result<storage::StorePtr> {
        if (++pulls == 3) cancel();
        return storage::OpenSQLite(dir.file("db.sqlite"), storage::OpenOptions{.clock = &clock});
      },
      .Client = []() -> core::Result<std::shared_ptr<velmora::Client>> { return core::fail("no client"); },
      .Interval = 30s,
      .Clock = &clock,
  };
  livesync::Run(ctx, deps);
  EXPECT_EQ(pulls, 3);
  EXPECT_THAT(clock.sleeps(), ElementsAre(core::Duration(30s), core::Duration(30s)));

  // Opens the same file again to show that the client's failure was stored in the database and did
  // not just end the pull.
  auto store = storage::OpenSQLite(dir.file("db.sqlite")).value();
  auto st = store->GetLiveSyncStatus(core::Context()).value();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.LastError, "no client");
}

TEST(PullLoop, FailureKinds) {
  // Builds the error with the client's own decoder, so the cases depend on how real response
  // bodies are read.
  auto http = [](int status, std::string body) { return velmora::decodeHTTPError(status, body).error(); };
  // A 404 without a coded JSON body means the endpoint itself is missing, hence "unavailable";
  // with a code it is an ordinary error. Connection failures and timeouts read as "offline",
  // wrapped or not, but a cancelled call does not.
  struct Case {
    core::Error err;
    const char* kind;
  } cases[] = {
      {http(404, "404 page not found"), "unavailable"},
      {http(404, "<!DOCTYPE html><html></html>"), "unavailable"},
      {http(404, R"({"code":"NOT_FOUND","message":"folder missing"})"), "error"},
      {http(502, ""), "error"},
      {velmora::ErrNotConnected(), "offline"},
      {core::wrap("call Velmora", core::Error("Could not connect to server")), "offline"},
      {core::wrap("call Velmora", core::ErrDeadlineExceeded()), "offline"},
      {core::ErrDeadlineExceeded(), "offline"},
      {core::wrap("call Velmora", core::ErrCanceled()), "error"},
  };
  for (auto& c : cases) EXPECT_EQ(livesync::failureKind(c.err), c.kind) << c.err.message();
}

TEST(PullLoop, AFailureAfterTheStaleLimitReadsStale) {
  testsupport::TempDir dir;
  core::FakeClock clock;
  auto store = storage::OpenSQLite(dir.file("db.sqlite"), storage::OpenOptions{.clock = &clock}).value();
  // A completed final page records a successful sync at the clock's current time, and the stale
  // limit is measured from there.
  ASSERT_TRUE(store->ApplyLiveSyncPage(core::Context(), {.FinalPage = true}));
  livesync::Deps deps{.Clock = &clock};
  deps.StaleAfter = 90s;
  // The advances add up. The first failure comes 60 s after the sync, within the 90 s limit; the
  // second comes at 60 + 120 = 180 s and reads as stale, although the error is the same.
  for (auto [after, want] : {std::pair{60s, "offline"}, {120s, "stale"}}) {
    clock.advance(after);
    (void)livesync::markPullFailure(*store, deps, velmora::ErrNotConnected());
    EXPECT_EQ(store->GetLiveSyncStatus(core::Context())->Status, want) << after.count();
  }
}

}  // namespace
