/*
 * Drives the storage layer's handling of SQLite errors: which messages count as busy or full, how
 * a busy write is retried, and what a cancelled or closed store returns. Retry waits go to a fake
 * clock, so the schedule is checked as a recorded list of sleeps instead of by timing. Contention
 * is real, though: a second connection to the same file holds the write lock until the test
 * commits on it. The last test uses a separate Python process to check that another program
 * closing the database doesn't lose later writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/process.hpp"
#include "store_fixture.hpp"

using namespace storetest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// A fake clock that runs a hook at each sleep (after recording it).
class HookClock : public core::FakeClock {
 public:
  // Receives the number of the sleep, counted from 1. It may stay empty, and then the clock acts
  // as a plain fake.
  std::function<void(int)> onSleep;
  bool sleep(const core::Context& ctx, core::Duration d) override {
    // The hook runs before the base class gets ctx, so a cancel or a commit made in it has already
    // happened when the wait returns.
    if (onSleep) onSleep(++sleeps_);
    return core::FakeClock::sleep(ctx, d);
  }

 private:
  int sleeps_ = 0;
};

// Five doubling waits, 775ms in total, lie between six attempts; no wait follows the last attempt.
const std::vector<core::Duration> kFullSchedule = {25ms, 50ms, 100ms, 200ms, 400ms};

TEST(BusyDetection, ByTextThroughTheWholeChain) {
  // Mixed case under three wraps: the match has to ignore case and still work when callers have
  // added context.
  auto deep = core::wrap("a", core::wrap("b", core::wrap("c", core::Error("Database Is LOCKED"))));
  struct Case {
    core::Error err;
    bool want;
  } cases[] = {
      {core::Error("database is locked"), true},
      {core::Error("database table is locked"), true},
      {core::Error("SQLITE_BUSY: try later"), true},
      {deep, true},
      {core::wrap("insert", core::Error("no such table: calls")), false},
  };
  for (auto& c : cases) EXPECT_EQ(storage::isSQLiteBusy(c.err), c.want) << c.err.message();
}

TEST(FullDetection, ByTextThroughTheWholeChain) {
  struct Case {
    core::Error err;
    bool want;
  } cases[] = {
      {core::wrap("insert", core::Error("database or disk is full")), true},
      {core::Error("SQLITE_FULL"), true},
      {core::Error("database is locked"), false},
      {core::Error("disk I/O error"), false},
  };
  for (auto& c : cases) EXPECT_EQ(storage::isSQLiteFull(c.err), c.want) << c.err.message();
}

TEST(BusyRetry, ScheduleSuccessAndNonBusyErrors) {
  struct Case {
    int failures;          // busy failures before success (6+ never succeeds)
    const char* error;     // the failure's text
    int wantAttempts;
    std::vector<core::Duration> wantSleeps;
    bool wantOK;
  } cases[] = {
      {99, "database is locked", 6, kFullSchedule, false},
      {2, "database is locked", 3, {25ms, 50ms}, true},
      {99, "disk I/O error", 1, {}, false},
  };
  for (auto& c : cases) {
    core::FakeClock clock;
    int attempts = 0;
    auto st = storage::retrySQLiteBusy(
        bg(),
        [&]() -> core::Status {
          // The attempt is counted before the comparison. With failures = 2, attempts 1 and 2
          // fail, sleeping 25ms and 50ms, and attempt 3 succeeds.
          if (++attempts <= c.failures) return core::fail(core::wrap("begin", core::Error(c.error)));
          return core::ok();
        },
        clock);
    EXPECT_EQ(st.has_value(), c.wantOK) << c.error;
    EXPECT_EQ(attempts, c.wantAttempts) << c.error;
    EXPECT_EQ(clock.sleeps(), c.wantSleeps) << c.error;
    // The last failure comes back with its text unchanged; retrying adds no prefix of its own.
    if (!c.wantOK) EXPECT_EQ(st.error().message(), std::string("begin: ") + c.error);
  }
}

TEST(BusyRetry, CancelDuringWaitReturnsTheContextError) {
  auto [ctx, cancel] = core::withCancel(bg());
  HookClock clock;
  // Cancels in the first wait, so no second attempt may run and the caller sees the cancellation
  // rather than the lock error.
  clock.onSleep = [&](int) { cancel(); };
  int attempts = 0;
  auto st = storage::retrySQLiteBusy(
      ctx, [&]() -> core::Status { return attempts++, core::fail("database is locked"); }, clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), core::ErrCanceled()));
  EXPECT_EQ(attempts, 1);
}

// The research worker holding the write lock on its own connection.
struct LockedByWorker {
  HookClock clock;
  // A zero busy timeout makes SQLite report the lock at once, so the waiting is left to the retry
  // loop and its clock. The store is given a pointer to clock, which is why clock is declared
  // first and destroyed last.
  TempStore db{storage::OpenOptions{.clock = &clock, .busyTimeoutMs = 0}};
  std::unique_ptr<storage::sqlite::Conn> worker = rawConn(db.path());
  int64_t project = db.project();
  // IMMEDIATE takes the write lock straight away. The project row must exist by then, and it does,
  // because member initialisers run before this body.
  LockedByWorker() { execOK(*worker, "BEGIN IMMEDIATE; UPDATE research_batches SET name = 'worker' WHERE id = 1;"); }
};

TEST(BusyRetry, ContendedStartCallGivesUpAfterSixAttempts) {
  LockedByWorker w;
  auto id = w.db->StartCall(bg(), w.project, "en");
  ASSERT_FALSE(id);
  EXPECT_TRUE(storage::isSQLiteBusy(id.error())) << id.error().message();
  EXPECT_THAT(id.error().message(), ::testing::StartsWith("begin start call transaction: "));
  EXPECT_EQ(w.clock.sleeps(), kFullSchedule);
  execOK(*w.worker, "COMMIT");
  EXPECT_EQ(w.db.query("SELECT COUNT(*) FROM calls"), 0);
}

TEST(BusyRetry, ContendedStartCallSucceedsOnceTheWorkerCommits) {
  LockedByWorker w;
  w.clock.onSleep = [&](int n) {
    // Attempts 1 and 2 meet the lock; the commit during the second sleep lets attempt 3 through.
    if (n == 2) execOK(*w.worker, "COMMIT");
  };
  auto id = w.db->StartCall(bg(), w.project, "en");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(w.clock.sleeps(), (std::vector<core::Duration>{25ms, 50ms}));
  EXPECT_EQ(w.db.query<std::string>("SELECT name FROM research_batches"), "worker");
  EXPECT_EQ(w.db.query<std::string>("SELECT status FROM calls WHERE id = ?", *id), "active");
}

// In WAL mode a reader sees the last committed state while a writer is busy. With no busy timeout,
// a read that needed the write lock would fail here.
TEST(BusyRetry, ReadsProceedWhileTheWorkerWrites) {
  LockedByWorker w;
  auto summary = w.db->GetActiveCallSummary(bg());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_FALSE(summary->Active);
  execOK(*w.worker, "COMMIT");
}

TEST(StoreContext, CancelledContextRunsNothing) {
  TempStore db;
  auto [ctx, cancel] = core::withCancel(bg());
  cancel();
  auto st = db->StartCall(ctx, db.project(), "en");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), core::ErrCanceled()));
  db->Close();
  // Uses a live context, so the error can only come from the store being closed.
  auto closed = db->ActiveCallID(bg());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sqlite store is closed");
}

}  // namespace

// Another process (the research worker) that opens and closes the database must leave
// the application's WAL alone, however many connections the application has opened.
TEST(OutsideProcess, ClosingItsConnectionKeepsTheApplicationsWrites) {
  testsupport::TempDir dir;
  auto path = dir.file("talvo.sqlite");
  // Passes the SQL as a program argument, so its quotes need no escaping. A failed run returns an
  // empty string, which also fails the caller's comparison.
  auto outside = [&](const std::string& sql) {
    auto r = core::runCapture(bg(), {"/usr/bin/python3", "-c",
                                     "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                                     "print(c.execute(sys.argv[2]).fetchall())\nc.close()",
                                     path, sql});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->out : std::string();
  };
  auto first = rawConn(path);
  execOK(*first, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('before')");
  auto second = rawConn(path);  // opened beside the first, as another screen's read does
  EXPECT_EQ(outside("SELECT count(*) FROM t"), "[(1,)]\n");
  // Written after the outside process has closed its connection. If that close had removed the WAL
  // under the open connections, the next process would not find this row.
  execOK(*first, "INSERT INTO t VALUES ('after')");
  EXPECT_EQ(outside("SELECT v FROM t ORDER BY rowid"), "[('before',), ('after',)]\n");
}
