// The embedded schema script and its once-per-path initialisation: the first
// open of a path in this process runs the script and the upgrade sequence.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include "storage/schema_sql.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {
std::mutex schemaMu;
std::set<std::string> initialisedPaths;  // guarded by schemaMu
std::atomic<int64_t> initRuns{0};
}  // namespace

std::string_view schemaScript() { return kSchemaSQL; }

int64_t schemaInitCount() { return initRuns.load(); }

Status initSchema(sqlite::Conn& c) {
  initRuns++;
  if (auto st = c.execScript(schemaScript()); !st) return core::fail(core::wrap("initialize sqlite schema", st.error()));
  TRY(migrateSchema(c));
  return ensureTranscriptSearchSchema(c);
}

Status ensureSQLiteSchema(const std::string& path, int busyTimeoutMs) {
  std::lock_guard lock(schemaMu);
  if (initialisedPaths.contains(path)) {
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) return core::ok();
    initialisedPaths.erase(path);  // deleted since: initialise the new file
  }
  auto conn = TRY_WRAP("open sqlite database for schema", openConfiguredConn(path, busyTimeoutMs));
  TRY(initSchema(*conn));
  initialisedPaths.insert(path);
  return core::ok();
}

}  // namespace storage
