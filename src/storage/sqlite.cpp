// The SQLite connection and statement wrappers: error texts come straight from
// the library so that busy and locked conditions stay recognisable by text.
#include "storage/sqlite.hpp"

#include <sqlite3.h>

namespace storage::sqlite {

core::Error errorFrom(sqlite3* db, int rc) {
  // The connection's message describes its latest failure, so it is used just when its code
  // matches rc. Otherwise, or without a connection, the general text for the code is returned.
  if (db && sqlite3_errcode(db) == rc) return core::Error(sqlite3_errmsg(db));
  return core::Error(sqlite3_errstr(rc));
}

// ---- Stmt

Stmt::~Stmt() {
  if (!stmt_) return;
  // An owned statement came from a nested prepare and ends here. A cached one belongs to Conn and
  // is made ready for its next use instead.
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Resetting does not clear bindings, so both calls are needed to keep old values out of the next
  // run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

static Status bindResult(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return core::ok();
  return core::fail(errorFrom(sqlite3_db_handle(stmt), rc));
}

Status Stmt::bind(int i, Null) { return bindResult(stmt_, sqlite3_bind_null(stmt_, i)); }
Status Stmt::bind(int i, int64_t v) { return bindResult(stmt_, sqlite3_bind_int64(stmt_, i, v)); }
Status Stmt::bind(int i, double v) { return bindResult(stmt_, sqlite3_bind_double(stmt_, i, v)); }
Status Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
  return bindResult(stmt_, sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt caused by the caller's context reports the context's reason.
  if (rc == SQLITE_INTERRUPT && conn_->interruptCtx_) {
    if (auto err = conn_->interruptCtx_->err()) return core::fail(*err);
  }
  // The message is taken before the reset, while it still belongs to this failure.
  auto err = errorFrom(conn_->db_, rc);
  sqlite3_reset(stmt_);
  return core::fail(err);
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The byte count is asked for after sqlite3_column_text, which may convert the value and so
  // change its length. Using the count also preserves embedded zero bytes.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}

// ---- Conn

Conn::Conn(sqlite3* db) : db_(db) {}

Conn::~Conn() {
  // Cached statements must be finalized first, since sqlite3_close_v2 keeps a connection alive
  // while statements remain.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = errorFrom(db, rc);
    // SQLite usually hands back a handle even when opening fails, and it must be closed. Its
    // message is read beforehand.
    sqlite3_close_v2(db);
    return core::fail(err);
  }
  // Reports primary codes, so SQLITE_BUSY_SNAPSHOT, for instance, arrives as SQLITE_BUSY.
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Conn>(new Conn(db));
}

Status Conn::execScript(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, which a string_view does not guarantee.
  std::string owned(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return core::ok();
  if (rc == SQLITE_INTERRUPT && interruptCtx_) {
    if (auto err = interruptCtx_->err()) {
      sqlite3_free(msg);
      return core::fail(*err);
    }
  }
  core::Error err(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return core::fail(err);
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  // A busy statement is in the middle of its rows, and reusing it would disturb the loop that is
  // reading them.
  if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) return Stmt(this, it->second, false);
  // The same text run again from inside its own row loop gets a statement of its own.
  bool nested = it != cache_.end();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), nested ? 0 : SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) return core::fail(errorFrom(db_, rc));
  if (nested) return Stmt(this, stmt, true);
  cache_.emplace(std::move(key), stmt);
  return Stmt(this, stmt, false);
}

int64_t Conn::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }
bool Conn::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
void Conn::setBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

core::Error Conn::lastError() const { return core::Error(sqlite3_errmsg(db_)); }

// Checked every 1000 virtual-machine steps: a non-zero answer interrupts the statement.
static int interruptIfDone(void* arg) { return static_cast<const core::Context*>(arg)->done() ? 1 : 0; }

// SQLite keeps the raw pointer, so ctx must stay alive until this is called again with another
// context or null. Once the context is done, the running statement ends with SQLITE_INTERRUPT,
// which step and execScript turn into the context's own error.
void Conn::setInterruptContext(const core::Context* ctx) {
  interruptCtx_ = ctx;
  if (ctx) {
    sqlite3_progress_handler(db_, 1000, interruptIfDone, const_cast<core::Context*>(ctx));
  } else {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
}

}  // namespace storage::sqlite
