// Store access: the session's store or a short-lived one over the database file,
// and the search index pass over a database's older lines.
#include "app/services/store_access.hpp"

#include "app/services/background.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "logging/logger.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// Lines indexed per transaction, and the pause between them that lets the
// session's inserts and the research worker's writes through.
constexpr int kIndexLinesPerPass = 2000;
constexpr auto kIndexPause = std::chrono::milliseconds(20);

void indexOlderLines(const core::Context& ctx, const std::string& dbPath, core::Clock* clock) {
  auto log = logging::Component("app");
  auto store = storage::OpenExistingSQLite(dbPath, storage::OpenOptions{.clock = clock});
  if (!store) {
    log.warn("search index not built", {{"error", store.error().message()}});
    return;
  }
  for (;;) {
    auto done = (*store)->IndexUnsearchedLines(ctx, kIndexLinesPerPass);
    if (!done) {
      if (!ctx.err()) log.warn("search index not built", {{"error", done.error().message()}});
      break;
    }
    if (*done || !ctx.sleepFor(kIndexPause)) break;
  }
  (*store)->Close();
}

}  // namespace

const core::Error& ErrNoDatabaseYet() {
  static const core::Error e = core::Error::sentinel("no database yet — start a session first");
  return e;
}

Status StoreAccess::withStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
  if (auto s = sessionStore_()) return fn(*s);
  auto opened = storage::OpenExistingSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = &clock_});
  if (!opened) {
    if (errors::is(opened.error(), storage::ErrSQLiteNotExist())) return core::fail(ErrNoDatabaseYet());
    return core::fail(opened.error());
  }
  auto st = fn(**opened);
  (*opened)->Close();
  return st;
}

Status StoreAccess::withStoreForRead(const std::function<Status(storage::SQLiteStore&)>& fn) {
  auto st = withStore(fn);
  if (!st && errors::is(st.error(), ErrNoDatabaseYet())) return core::ok();
  return st;
}

Status StoreAccess::withReadOnlyStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
  if (auto s = sessionReadStore_()) return fn(*s);
  return withStoreForRead(fn);
}

Result<std::shared_ptr<storage::SQLiteStore>> StoreAccess::openCreated() {
  return storage::OpenSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = &clock_});
}

Status StoreAccess::withCreatedStore(const std::function<Status(storage::SQLiteStore&)>& fn) {
  auto store = TRY(openCreated());
  auto st = fn(*store);
  store->Close();
  return st;
}

void StoreAccess::ensureSearchIndex() {
  auto path = config::LoadDBPath();
  if (!core::fileExists(path)) return;  // a database created later is indexed as it is written
  {
    std::lock_guard lock(indexedMu_);
    if (!indexedPaths_.insert(path).second) return;
  }
  background_.go([path, clock = &clock_](const core::Context& ctx) { indexOlderLines(ctx, path, clock); });
}

}  // namespace app
