// Database copies: VACUUM INTO a fresh file, from an open store or from a file
// that no store has open (read-only).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// VACUUM INTO writes into a missing or empty file; an empty private one keeps the
// copy 0600 from its first byte.
Status freshTarget(const std::string& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT)
    return core::fail(core::wrap("remove backup target", core::sysError("remove", target, errno)));
  return core::preparePrivateFile(target);
}

// VACUUM INTO takes its target as an expression, so it is bound as a parameter.
Status vacuumInto(sqlite::Conn& c, const std::string& target) {
  if (auto st = c.exec("VACUUM INTO ?", target); !st) return core::fail(core::wrap("vacuum into backup", st.error()));
  return core::ok();
}

}  // namespace

Status SQLiteStore::BackupToFile(const Context& ctx, const std::string& target) {
  auto clean = core::cleanPath(target);
  TRY(freshTarget(clean));
  return withConn(ctx, [&](sqlite::Conn& c) { return vacuumInto(c, clean); });
}

Status BackupDatabaseFile(const Context& ctx, const std::string& dbPath, const std::string& target) {
  TRY(ctx.check());
  auto abs = core::absPath(dbPath);
  struct stat sb;
  if (::stat(abs.c_str(), &sb) != 0) return core::fail(core::wrap("database file", core::sysError("stat", abs, errno)));
  auto conn = TRY_WRAP("open database for backup",
                       sqlite::Conn::open(sqliteURI(abs) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  auto clean = core::cleanPath(target);
  TRY(freshTarget(clean));
  conn->setInterruptContext(&ctx);
  auto st = vacuumInto(*conn, clean);
  conn->setInterruptContext(nullptr);
  return st;
}

}  // namespace storage
