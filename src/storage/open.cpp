// Opening a store: the connection URI and settings every connection carries
// (immediate transactions, busy timeout, WAL, synchronous NORMAL, foreign keys), the
// read-only store the screens read through during an interview,
// the store's lifetime and its transaction helper.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "storage/store.hpp"

namespace storage {

const core::Error& ErrSQLiteNotExist() {
  static const core::Error e = core::Error::sentinel("sqlite database does not exist");
  return e;
}

const core::Error& SQLiteStore::errClosed() {
  static const core::Error e = core::Error::sentinel("sqlite store is closed");
  return e;
}

std::string sqliteURI(const std::string& path) {
  std::string abs = core::isAbsPath(path) ? path : core::absPath(path);
  if (abs.empty()) abs = path;
  if (abs.empty() || abs[0] != '/') abs.insert(abs.begin(), '/');
  // Everything outside the unreserved set and "/" is escaped, so "?", "#" and "%"
  // in a file name cannot be read as URI syntax.
  std::string out = "file://";
  for (unsigned char ch : abs) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~' || ch == '/';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

namespace {

// SQLite gives its -wal, -shm and -journal files the database file's mode, so a
// private database file keeps them private too; ones left by an older run are
// narrowed here. An existing database is narrowed by name and never opened here:
// closing any descriptor of a file drops every POSIX lock the process holds on it, so
// an open and close beside a live connection would take that connection's locks away,
// and another process (the research worker) closing its own connection would then
// checkpoint and delete the WAL the live connection still writes to.
Status makeDatabasePrivate(const std::string& path) {
  if (::chmod(path.c_str(), core::kPrivateFileMode) != 0) {
    if (errno != ENOENT) return core::fail(core::wrap("secure database file", core::sysError("chmod", path, errno)));
    TRY_WRAP("secure database file", core::preparePrivateFile(path));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = path + suffix;
    if (::chmod(companion.c_str(), core::kPrivateFileMode) != 0 && errno != ENOENT)
      return core::fail(core::wrap("secure database file", core::sysError("chmod", companion, errno)));
  }
  return core::ok();
}

}  // namespace

Result<std::unique_ptr<sqlite::Conn>> openConfiguredConn(const std::string& path, int busyTimeoutMs) {
  TRY(makeDatabasePrivate(path));
  auto conn = TRY(sqlite::Conn::open(sqliteURI(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
  conn->setBusyTimeout(busyTimeoutMs);
  TRY(conn->execScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
  return conn;
}

Result<StorePtr> OpenSQLite(const std::string& path, OpenOptions opts) {
  TRY(ensureSQLiteSchema(path, opts.busyTimeoutMs));
  auto conn = TRY_WRAP("open sqlite database", openConfiguredConn(path, opts.busyTimeoutMs));
  return std::make_shared<SQLiteStore>(std::move(conn), path, opts);
}

Result<StorePtr> OpenExistingSQLite(const std::string& path, OpenOptions opts) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    int err = errno;
    if (err == ENOENT) return core::fail(ErrSQLiteNotExist());
    return core::fail(core::wrap("stat sqlite database", core::sysError("stat", path, err)));
  }
  return OpenSQLite(path, opts);
}

Result<StorePtr> OpenReadOnlySQLite(const std::string& path, OpenOptions opts) {
  if (!core::fileExists(path)) return core::fail(ErrSQLiteNotExist());
  // Opened read-write so the WAL index can be shared with the writers; query_only keeps
  // every statement of this store from writing.
  auto conn = TRY_WRAP("open sqlite database for reading",
                       sqlite::Conn::open(sqliteURI(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI));
  conn->setBusyTimeout(opts.busyTimeoutMs);
  TRY_WRAP("open sqlite database for reading", conn->execScript("PRAGMA query_only = ON; PRAGMA foreign_keys = ON;"));
  return std::make_shared<SQLiteStore>(std::move(conn), path, opts);
}

SQLiteStore::SQLiteStore(std::unique_ptr<sqlite::Conn> conn, std::string path, OpenOptions opts)
    : conn_(std::move(conn)), path_(std::move(path)), clock_(opts.clock) {}

SQLiteStore::~SQLiteStore() { Close(); }

void SQLiteStore::Close() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

std::string SQLiteStore::now() const { return utcTimestamp(clock_->now()); }

Status SQLiteStore::inTx(const Context& ctx, std::string_view beginCtx, std::string_view commitCtx,
                         const std::function<Status(sqlite::Conn&)>& fn) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return core::fail(core::wrap(beginCtx, st.error()));
    // The rollback must run even when ctx has ended, so it is not interruptible.
    auto rollback = [&] {
      if (!c.inTransaction()) return;
      c.setInterruptContext(nullptr);
      (void)c.execScript("ROLLBACK");
      c.setInterruptContext(&ctx);
    };
    if (auto st = fn(c); !st) {
      rollback();
      return st;
    }
    if (auto st = c.exec("COMMIT"); !st) {
      rollback();
      if (commitCtx.empty()) return core::fail(st.error());
      return core::fail(core::wrap(commitCtx, st.error()));
    }
    return core::ok();
  });
}

}  // namespace storage
