// A small RAII layer over the system SQLite: one connection, prepared statements
// cached per SQL text, values always bound as parameters, and cancellation of a
// running statement through a core::Context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace storage::sqlite {

using core::Result;
using core::Status;

// Binds SQL NULL.
struct Null {};
inline constexpr Null null{};

class Conn;

// A prepared statement borrowed from its connection's cache (or, while the cached
// one is still stepping, a private one); reset and unbound when it goes out of
// scope so the next user starts clean.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), owned_(o.owned_) { o.stmt_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1..N in order.
  template <class... A>
  Status bindAll(const A&... args) {
    int i = 0;
    Status st;
    (void)((st = bind(++i, args), st.has_value()) && ...);
    return st;
  }

  Status bind(int i, Null);
  Status bind(int i, std::nullptr_t) { return bind(i, Null{}); }
  Status bind(int i, int64_t v);
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Status bind(int i, bool v) { return bind(i, int64_t{v ? 1 : 0}); }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t>, int> = 0>
  Status bind(int i, T v) {
    return bind(i, static_cast<int64_t>(v));
  }
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, Null{});
  }

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();

  // Column readers of the current row; NULL reads as 0 or "".
  bool isNull(int col) const;
  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool owned) : conn_(conn), stmt_(stmt), owned_(owned) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool owned_;  // finalised on destruction instead of returned to the cache
};

// Column readers by type, used by the typed query helpers.
template <class T>
T readColumn(const Stmt& s, int col);
template <>
inline int64_t readColumn<int64_t>(const Stmt& s, int col) { return s.int64(col); }
template <>
inline double readColumn<double>(const Stmt& s, int col) { return s.real(col); }
template <>
inline std::string readColumn<std::string>(const Stmt& s, int col) { return s.text(col); }
template <>
inline std::optional<std::string> readColumn<std::optional<std::string>>(const Stmt& s, int col) { return s.optText(col); }

class Conn {
 public:
  // Opens `filename` (a path or a "file:" URI) with sqlite3_open_v2 flags.
  static Result<std::unique_ptr<Conn>> open(const std::string& filename, int flags);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a script of several statements that take no parameters.
  Status execScript(std::string_view sql);
  // A cached prepared statement for `sql`.
  Result<Stmt> prepare(std::string_view sql);

  // Runs one statement with bound arguments to completion; returns the rows changed.
  template <class... A>
  Result<int64_t> exec(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bindAll(args...));
    while (TRY(st.step())) {
    }
    return changes();
  }

  // Calls onRow(const Stmt&) for each row; onRow returns void or Status.
  template <class F, class... A>
  Status query(std::string_view sql, F&& onRow, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bindAll(args...));
    while (TRY(st.step())) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, const Stmt&>, void>) {
        onRow(static_cast<const Stmt&>(st));
      } else {
        TRY(onRow(static_cast<const Stmt&>(st)));
      }
    }
    return core::ok();
  }

  // The first column of the first row, or nothing when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> queryOptional(std::string_view sql, const A&... args) {
    auto st = TRY(prepare(sql));
    TRY(st.bindAll(args...));
    if (!TRY(st.step())) return std::optional<T>{};
    return std::optional<T>(readColumn<T>(st, 0));
  }

  // The first column of the first row; a query without rows gives T{}.
  template <class T, class... A>
  Result<T> queryValue(std::string_view sql, const A&... args) {
    auto v = TRY(queryOptional<T>(sql, args...));
    return v ? std::move(*v) : T{};
  }

  int64_t lastInsertRowID() const;
  int64_t changes() const;
  bool inTransaction() const;
  void setBusyTimeout(int ms);

  // While set, a running statement is interrupted once `ctx` ends.
  void setInterruptContext(const core::Context* ctx);

  // The connection's current error as an Error ("database is locked", ...).
  core::Error lastError() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db);
  friend class Stmt;
  sqlite3* db_;
  const core::Context* interruptCtx_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// An error from a failed SQLite call: the library's message text.
core::Error errorFrom(sqlite3* db, int rc);

}  // namespace storage::sqlite
