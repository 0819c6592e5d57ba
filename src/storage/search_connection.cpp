// Read-only connections for searches, their time budget and the plain words a
// user reads when a search cannot run.
#include "storage/search_connection.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/fs.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "storage/transcript_search.hpp"

namespace storage {

namespace {

// Idle connections kept for the next searches.
constexpr std::size_t kIdleConnections = 2;

// What the full-text engine says of a query text it cannot read.
bool isQueryTextError(const core::Error& err) {
  // These failures are told apart only by the wording of SQLite's messages, so a change in that
  // wording would send them to the general error in search().
  const auto& m = err.message();
  return m.find("fts5:") != std::string::npos || m.find("unterminated string") != std::string::npos ||
         m.find("unknown special query") != std::string::npos;
}

}  // namespace

const core::Error& ErrSearchTooLong() {
  // Built on the first call and then shared, so the returned reference stays valid for later
  // callers.
  static const core::Error e = core::Error::sentinel(
      "That search took too long and was stopped. Try fewer or more specific words.");
  return e;
}

const core::Error& ErrSearchCharacters() {
  static const core::Error e = core::Error::sentinel("Search could not use some characters of that text");
  return e;
}

SearchConnection::SearchConnection(std::string path, std::chrono::milliseconds budget)
    : path_(std::move(path)), budget_(budget) {}

// Defined here because the header only forward-declares sqlite::Conn, and destroying idle_ needs
// the full type.
SearchConnection::~SearchConnection() = default;

core::Result<std::unique_ptr<sqlite::Conn>> SearchConnection::take() {
  {
    // The lock covers only the idle list, so a slow open below does not hold up other searches.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // An older file gains its search indexes before the first search reads it.
  TRY(ensureSQLiteSchema(path_, static_cast<int>(budget_.count())));
  // A read-only open cannot create or upgrade the file, so the schema step has to come first.
  auto conn = TRY(sqlite::Conn::open(sqliteURI(path_) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  conn->setBusyTimeout(static_cast<int>(budget_.count()));
  return conn;
}

// With two already idle, a third connection is destroyed along with the parameter.
void SearchConnection::giveBack(std::unique_ptr<sqlite::Conn> conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(conn));
}

core::Result<std::vector<TranscriptSearchHit>> SearchConnection::search(const core::Context& ctx,
                                                                         std::string_view query, int limit) {
  auto expr = transcriptSearchExpression(query);
  // Checked before take(), whose schema step would otherwise run on a path with no file.
  if (expr.empty() || !core::fileExists(path_)) return std::vector<TranscriptSearchHit>{};
  auto [budgeted, cancel] = core::withTimeout(ctx, budget_);
  // Inside the lambda, TRY leaves only the lambda, so cancel() and the error mapping below still
  // run.
  auto hits = [&]() -> core::Result<std::vector<TranscriptSearchHit>> {
    auto conn = TRY(take());
    conn->setInterruptContext(&budgeted);
    auto found = searchTranscripts(*conn, expr, limit);
    // The connection outlives this call while budgeted does not, so the pointer is cleared before
    // giveBack().
    conn->setInterruptContext(nullptr);
    giveBack(std::move(conn));
    return found;
  }();
  // Read before cancel(), which would itself end budgeted. If the caller's own context has ended,
  // say at 800 ms of a 1500 ms budget, the search is not reported as too long.
  bool overBudget = !ctx.err() && budgeted.err() && errors::is(*budgeted.err(), core::ErrDeadlineExceeded());
  cancel();
  // Hits that arrived are returned even if the budget ran out just afterwards.
  if (hits) return hits;
  if (overBudget) return core::fail(ErrSearchTooLong());
  if (isQueryTextError(hits.error())) return core::fail(ErrSearchCharacters());
  return core::fail(core::wrap("search transcripts", hits.error()));
}

}  // namespace storage
