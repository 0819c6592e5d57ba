// The pull loop against the dev cloud over real HTTP: paging, the failure
// kinds in the pull row, the unavailable server, and the pull after login.
#include <gmock/gmock.h>

#include "livesync/pull.hpp"
#include "sync_fixture.hpp"

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// Runs the pull directly against the dev cloud and checks its three traces: the status row, the
// snapshot requests the cloud logged and the rows in the local database. deps() gives the pull the
// app's database path and the app's client, so connect() and reset() in a test decide what it
// meets. Page failures, empty pages and a missing server feature are set up through the cloud's
// admin calls before the pull starts. The last test leaves the pull to the app itself, after
// login.
class Pull : public synctest::SyncTest {
 protected:
  // Both entries are callbacks that capture the fixture, so the store is opened and the client
  // fetched when the pull asks for them.
  livesync::Deps deps() {
    return livesync::Deps{.OpenStore = [this] { return storage::OpenSQLite(dbPath()); },
                          .Client = [this] { return app_.velmoraAPI(); }};
  }
  core::Status pull() { return livesync::Pull(core::Context(), deps()); }
  storage::LiveSyncStatus status() {
    auto st = app_.GetLiveSyncStatus();
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(storage::LiveSyncStatus{});
  }
  std::vector<std::string> snapshotQueries() {
    std::vector<std::string> out;
    for (auto& r : cloud_->requests("/api/live-sync/snapshot")) out.push_back(r["query"]);
    return out;
  }
  // Dereferences the result unchecked, so the SQL must be valid and yield one integer. The
  // template keyword is needed because the connection's type is deduced in the lambda.
  int64_t count(const std::string& sql) { return *store()->withConn(core::Context(), [&](auto& c) { return c.template queryValue<int64_t>(sql); }); }
};

TEST_F(Pull, WithoutAccountIsOfflineThenStale) {
  EXPECT_EQ(status().Status, "idle");
  EXPECT_FALSE(std::filesystem::exists(dbPath())) << "reading the status creates nothing";
  ASSERT_FALSE(pull());
  auto st = status();
  // No pull has succeeded yet, which separates "offline" from the "stale" below; the cause is the
  // same missing account.
  EXPECT_EQ(st.Status, "offline");
  EXPECT_EQ(st.LastError, velmora::ErrNotConnected().message());

  // A success two minutes ago makes the same failure read "stale".
  auto old = storage::utcTimestamp(core::WallClock::now() - 2min);
  ASSERT_TRUE(store()->withConn(core::Context(), [&](storage::sqlite::Conn& c) -> core::Status {
    TRY(c.exec("UPDATE core_sync_state SET last_success_at = ?", old));
    return core::ok();
  }));
  ASSERT_FALSE(pull());
  EXPECT_EQ(status().Status, "stale");
}

TEST_F(Pull, PagesThroughEveryInterview) {
  connect();
  auto folder = cloud_->admin("POST", "/__admin/folders", R"({"name": "Cloud project", "questions": [{"id": "q1", "text": "Why?"}], "version": 2})");
  cloud_->admin("POST", "/__admin/interviews", core::Json{{"count", 250}, {"folder_id", folder["id"]}}.dump());
  ASSERT_TRUE(pull());
  // 250 interviews at 100 a page take offsets 0, 100 and 200. The third page holds the last 50 and
  // no fourth is requested.
  EXPECT_THAT(snapshotQueries(), ElementsAre("limit=100&offset=0", "limit=100&offset=100", "limit=100&offset=200"));
  auto st = status();
  EXPECT_EQ(st.Status, "ok");
  EXPECT_EQ(st.InterviewOffset, 250);
  EXPECT_EQ(st.InterviewTotal, 250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls WHERE research_batch_id IS NOT NULL AND sync_state = 'synced'"), 250);
  auto projects = ok("ListResearchBatches");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["questionPackVersion"], 2);
  EXPECT_EQ(projects[0]["sessionsCount"], 250);

  // The steady state: a second pull mirrors the same rows, nothing twice.
  ASSERT_TRUE(pull());
  // Rows are matched with those already stored, so the total stays at 250.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 250);
}

TEST_F(Pull, FailureOnTheSecondPageKeepsTheFirstAndTombstonesNothing) {
  connect();
  // Creates a local project linked to a cloud folder, so that the reset below makes it one the
  // cloud no longer knows.
  auto gone = ok("CreateResearchBatch", {"Deleted elsewhere"});
  cloud_->reset();  // the folder vanishes from the cloud with everything else
  connect();
  cloud_->admin("POST", "/__admin/interviews", R"({"count": 150})");
  // The first page, at offset 0, still succeeds; the request for offset 100 is the one that fails.
  cloud_->admin("POST", "/__admin/live-sync", R"({"fail_snapshot_offset": 100})");
  ASSERT_FALSE(pull());
  auto st = status();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.LastError, "velmora: UNAVAILABLE: snapshot store is busy");
  EXPECT_EQ(st.InterviewOffset, 100) << "the cursor of the last applied page";
  EXPECT_EQ(count("SELECT COUNT(*) FROM calls"), 100);
  // A folder missing from the pages seen so far proves nothing until the pull is complete, so the
  // project stays for now.
  EXPECT_EQ(ok("ListResearchBatches").size(), 1u) << "no tombstone after an interrupted pull";

  cloud_->admin("POST", "/__admin/live-sync", R"({"fail_snapshot_offset": null})");
  // The complete pull may now conclude that the folder is gone, and moves the project to the
  // deleted list.
  ASSERT_TRUE(pull());
  EXPECT_EQ(ok("ListResearchBatches"), core::Json::array());
  EXPECT_EQ(ok("ListDeletedResearchBatches")[0]["id"], gone["id"]);
}

TEST_F(Pull, ServerWithoutLiveSyncIsUnavailableWithoutErrorText) {
  connect();
  cloud_->admin("POST", "/__admin/live-sync", R"({"available": false})");
  ASSERT_FALSE(pull());
  auto st = status();
  EXPECT_EQ(st.Status, "unavailable");
  // A server without the feature is a state of its own, so the pull fails but leaves no message in
  // the row.
  EXPECT_EQ(st.LastError, "");
}

TEST_F(Pull, PagesWithoutInterviewsAdvanceByTheirLimitOrEndTheLoop) {
  connect();
  cloud_->fault(R"({"path": "/api/live-sync/snapshot", "kind": "json", "status": 200,
                    "body": {"has_more": true, "limit": 50, "offset": 0, "interviews": []}})");
  ASSERT_TRUE(pull());
  // The canned answer is served once. Its limit of 50, not the requested 100, sets the next
  // offset, and the real second answer ends the loop.
  EXPECT_THAT(snapshotQueries(), ElementsAre("limit=100&offset=0", "limit=100&offset=50"));

  // No interviews and no usable limit: the pull ends as an error instead of asking forever.
  cloud_->fault(R"({"path": "/api/live-sync/snapshot", "kind": "json", "status": 200, "times": 0,
                    "body": {"has_more": true, "limit": 0, "offset": 0, "interviews": []}})");
  // With "times" at 0 the fault answers every request, so a loop that relied on has_more alone
  // would never end.
  ASSERT_FALSE(pull());
  auto st = status();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.LastError, "live-sync snapshot did not advance past offset 0");
}

TEST_F(Pull, LoginPullsOnceAndTellsTheInterface) {
  cloud_->admin("POST", "/__admin/folders", R"({"name": "From the cloud"})");
  auto flow = app_.ConnectVelmora();
  ASSERT_TRUE(flow) << flow.error().message();
  // Approving the code plays the user's part in the browser; the next poll then finds the account
  // connected.
  cloud_->approve(flow->UserCode);
  ASSERT_EQ(app_.PollVelmoraConnect()->State, "connected");
  // The pull runs on after the poll has returned, so the list and the status are read only once
  // its event has arrived.
  ASSERT_TRUE(shell_.waitForEvents("livesync:pulled", 1, 10s));
  EXPECT_EQ(ok("ListResearchBatches")[0]["name"], "From the cloud");
  EXPECT_EQ(status().Status, "ok");
  EXPECT_EQ(shell_.eventsNamed("livesync:pulled").size(), 1u);
}

}  // namespace
