// Search across interviews: what typed text becomes as full-text queries, and the
// search itself over any connection to the database (the app gives it a read-only
// connection of its own, see search_connection.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/records.hpp"
#include "storage/sqlite.hpp"

namespace storage {

// Tokens looked up per search, whatever was typed.
inline constexpr std::size_t kMaxSearchTokens = 16;

// The full-text queries for what the user typed: every word and every "quoted
// phrase" as a quoted string (never operators or column filters), the last one a
// prefix. Terms with letters or digits go to the word index; terms of punctuation,
// symbols or emoji alone to the symbol index. Both empty when nothing can match.
struct SearchExpression {
  std::string words;
  std::string symbols;
  bool empty() const { return words.empty() && symbols.empty(); }
};
SearchExpression transcriptSearchExpression(std::string_view userText);

// Lines, marks and notes of every interview that match, best first, at most `limit`.
core::Result<std::vector<TranscriptSearchHit>> searchTranscripts(sqlite::Conn& c, const SearchExpression& expr,
                                                                 int limit);

}  // namespace storage
