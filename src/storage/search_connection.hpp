// Searches across interviews run on read-only connections of their own, never on
// a store's connection: a search cannot hold up the session's reads and writes,
// and a writer's lock (WAL) does not hold up a search. Each search has a time
// budget; one that outlasts it is stopped by SQLite's progress handler and says so.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"

namespace storage {

namespace sqlite {
class Conn;
}

// "That search took too long and was stopped. ...": a search past its budget.
const core::Error& ErrSearchTooLong();
// "Search could not use some characters of that text": text the index refused.
const core::Error& ErrSearchCharacters();

inline constexpr std::chrono::milliseconds kSearchBudget{1500};

class SearchConnection {
 public:
  // Over the database at `path` (its schema brought up to date once per process).
  explicit SearchConnection(std::string path, std::chrono::milliseconds budget = kSearchBudget);
  ~SearchConnection();
  SearchConnection(const SearchConnection&) = delete;
  SearchConnection& operator=(const SearchConnection&) = delete;

  const std::string& path() const { return path_; }

  // What the user typed, found in every interview's lines, marks and notes, best
  // first, at most `limit`; nothing when the database does not exist yet.
  core::Result<std::vector<TranscriptSearchHit>> search(const core::Context& ctx, std::string_view query, int limit);

 private:
  core::Result<std::unique_ptr<sqlite::Conn>> take();
  void giveBack(std::unique_ptr<sqlite::Conn> conn);

  std::string path_;
  std::chrono::milliseconds budget_;
  std::mutex mu_;
  // Connections between searches; searches at the same time each hold one.
  std::vector<std::unique_ptr<sqlite::Conn>> idle_;  // guarded by mu_
};

}  // namespace storage
