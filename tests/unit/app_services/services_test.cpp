// The services' own interfaces: how the store access reaches the database (the
// session's store first, then the file, never creating it by accident; the screens'
// reads through the session's read-only store), and the
// background work the application waits for when it goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/services/background.hpp"
#include "app/services/store_access.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace {

struct StoreFixture {
  testsupport::TempDir dir;
  std::string dbPath = dir.file("velmora.sqlite");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}}};
  core::FakeClock clock;
  app::Background background{core::Context()};
  std::shared_ptr<storage::SQLiteStore> sessionStore, sessionReadStore;
  app::StoreAccess access{clock, background, [this] { return sessionStore; }, [this] { return sessionReadStore; }};

  core::Result<std::vector<storage::EndedCallSummary>> endedCalls() {
    return access.fromStore([](storage::SQLiteStore& s) { return s.ListEndedCalls(core::Context()); });
  }
};

TEST(StoreAccess, WithoutADatabaseWritesFailAndReadsAreEmpty) {
  StoreFixture f;
  auto calls = f.endedCalls();
  ASSERT_FALSE(calls);
  EXPECT_TRUE(errors::is(calls.error(), app::ErrNoDatabaseYet()));
  auto read = f.access.fromStoreForRead([](storage::SQLiteStore& s) { return s.ListEndedCalls(core::Context()); });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(std::filesystem::exists(f.dbPath)) << "reads never create the database";

  ASSERT_TRUE(f.access.withCreatedStore([](storage::SQLiteStore&) { return core::ok(); }));
  EXPECT_TRUE(f.endedCalls()) << "the created file is reached afterwards";
}

TEST(StoreAccess, TheSessionsStoreIsUsedWhileItIsOpen) {
  StoreFixture f;
  auto other = f.dir.file("session.sqlite");
  auto opened = storage::OpenSQLite(other, storage::OpenOptions{.clock = &f.clock});
  ASSERT_TRUE(opened) << opened.error().message();
  f.sessionStore = *opened;
  EXPECT_TRUE(f.endedCalls()) << "no file at the configured path, yet the session's store answers";
  f.sessionStore->Close();
  f.sessionStore.reset();
  EXPECT_FALSE(f.endedCalls());
}

// While the research worker holds the write lock, a screen's read answers from the
// session's read-only store; without a session it reads the file as any read does.
TEST(StoreAccess, ScreenReadsUseTheSessionsReadOnlyStore) {
  StoreFixture f;
  auto store = storage::OpenSQLite(f.dbPath, storage::OpenOptions{.clock = &f.clock}).value();
  auto project = store->CreateResearchBatch(core::Context(), "Interviews").value().ID;
  ASSERT_TRUE(store->StartCall(core::Context(), project, "en"));
  auto activeCall = [&] {
    return f.access.fromReadOnlyStore([](storage::SQLiteStore& s) { return s.GetActiveCallSummary(core::Context()); });
  };
  EXPECT_TRUE(activeCall().value().Active) << "no session: the file is read";

  f.sessionStore = store;
  f.sessionReadStore = storage::OpenReadOnlySQLite(f.dbPath, {.clock = &f.clock, .busyTimeoutMs = 0}).value();
  auto worker = storage::openConfiguredConn(f.dbPath, 0).value();
  ASSERT_TRUE(worker->execScript("BEGIN IMMEDIATE; UPDATE calls SET status = 'ended';"));
  auto read = activeCall();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Active) << "the worker's uncommitted write is not seen";
  auto write = f.access.withReadOnlyStore(
      [](storage::SQLiteStore& s) { return s.SetCallSTTLanguage(core::Context(), 1, "de"); });
  EXPECT_FALSE(write) << "the read-only store never writes";
  ASSERT_TRUE(worker->execScript("ROLLBACK"));
  store->Close();
}

TEST(Background, WaitsForEveryTaskUnderTheApplicationsContext) {
  auto [ctx, cancel] = core::withCancel(core::Context());
  app::Background background(ctx);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++) {
    background.go([&](const core::Context& taskCtx) {
      (void)taskCtx.sleepFor(std::chrono::hours(1));  // ends when the application's context does
      ended++;
    });
  }
  cancel();
  EXPECT_TRUE(background.waitAll());
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
