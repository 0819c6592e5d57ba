// Search across every interview's transcript lines, marks and notes through the
// full-text indexes that triggers keep current, and the background pass that
// indexes lines stored before an index existed.
#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "storage/store.hpp"
#include "storage/transcript_search.hpp"

namespace storage {

namespace {

constexpr int kDefaultHits = 20;
constexpr int kMaxHits = 100;
// Ranking reads every candidate line, so a word said in many thousands of lines
// ranks only its most recently stored matches: this many of them.
constexpr int kRankedMatches = 1000;
// Words of context the snippet keeps around the match.
constexpr int kSnippetWords = 16;

// Each searched text has two indexes with the same rowids: one of its words (and
// their forms), one of its runs of punctuation, symbols and emoji.
struct Indexes {
  const char* words;
  const char* symbols;
};
constexpr Indexes kLineIndexes{"transcript_search", "transcript_symbol_search"};
constexpr Indexes kMarkIndexes{"mark_search", "mark_symbol_search"};
constexpr Indexes kNoteIndexes{"note_search", "note_symbol_search"};
constexpr const char* kWordTokenizer = "tokenize = 'porter unicode61', prefix = '2 3'";
constexpr const char* kSymbolTokenizer = "tokenize = \"unicode61 categories 'P* S*'\"";

// What a search over one text matches ?1 in: its word index when words were typed,
// else its symbol index; with both, only rows whose symbols match ?4 too. At most
// the ?3 + 1 most recent matches are ranked (a walk down the matches in rowid order
// finds the lowest rowid worth ranking), so a word in many thousands of rows costs
// no more than one in a thousand.
std::string matchClause(const Indexes& ix, const SearchExpression& e) {
  auto driving = e.words.empty() ? ix.symbols : ix.words;
  auto clause = fmt::format(R"({0} MATCH ?1 AND f.rowid >= COALESCE((SELECT rowid FROM {0} WHERE {0} MATCH ?1
                                                          ORDER BY rowid DESC LIMIT 1 OFFSET ?3), 0))",
                            driving);
  if (!e.words.empty() && !e.symbols.empty())
    clause += fmt::format(" AND f.rowid IN (SELECT rowid FROM {0} WHERE {0} MATCH ?4)", ix.symbols);
  return clause;
}

std::string_view drivingIndex(const Indexes& ix, const SearchExpression& e) {
  return e.words.empty() ? ix.symbols : ix.words;
}

// Matching lines. Hits of deleted projects stay out, as they do in the interview lists.
std::string lineSearchSQL(const SearchExpression& e) {
  return fmt::format(R"(
    SELECT b.id, b.call_id, COALESCE(c.name, ''), COALESCE(c.research_batch_id, 0), COALESCE(rb.name, ''),
           o.offset_ms, b.created_at, COALESCE(c.started_at, ''), COALESCE(b.speaker_role, ''),
           COALESCE(b.speaker_id, ''), COALESCE(c.respondent_speaker_id, ''), COALESCE(sn.display_name, ''),
           snippet({0}, 0, char({1}), char({2}), '…', {3}), f.rank
    FROM {0} f
    JOIN batches b ON b.id = f.batch_id
    JOIN calls c ON c.id = b.call_id
    LEFT JOIN research_batches rb ON rb.id = c.research_batch_id
    LEFT JOIN transcript_line_offsets o ON o.batch_id = b.id
    LEFT JOIN speaker_names sn ON sn.call_id = b.call_id AND sn.speaker_label = b.speaker_id
    WHERE {4} AND COALESCE(rb.deleted_at, '') = ''
    ORDER BY f.rank LIMIT ?2)",
                     drivingIndex(kLineIndexes, e), int(kSnippetMarkStart), int(kSnippetMarkEnd), kSnippetWords,
                     matchClause(kLineIndexes, e));
}

// Matching rows of `table`, keyed by `key` (their rowid in the indexes), heard at
// `offset`: marked moments, and a call's notes (found at the call's start).
// Columns as scanNoteHit reads them.
std::string noteSearchSQL(const Indexes& ix, const SearchExpression& e, std::string_view table, std::string_view key,
                          std::string_view offset) {
  return fmt::format(R"(
    SELECT n.{2}, n.call_id, COALESCE(c.name, ''), COALESCE(c.research_batch_id, 0), COALESCE(rb.name, ''),
           {3}, COALESCE(c.started_at, ''), snippet({0}, 0, char({4}), char({5}), '…', {6}), f.rank
    FROM {0} f
    JOIN {1} n ON n.{2} = f.rowid
    JOIN calls c ON c.id = n.call_id
    LEFT JOIN research_batches rb ON rb.id = c.research_batch_id
    WHERE {7} AND COALESCE(rb.deleted_at, '') = ''
    ORDER BY f.rank LIMIT ?2)",
                     drivingIndex(ix, e), table, key, offset, int(kSnippetMarkStart), int(kSnippetMarkEnd),
                     kSnippetWords, matchClause(ix, e));
}

// A hit of a mark ("mark-<id>", speaker "Mark") or of a call's notes ("notes-<call id>", "Notes").
TranscriptSearchHit scanNoteHit(const sqlite::Stmt& s, std::string_view kind, std::string_view label) {
  TranscriptSearchHit h;
  h.BatchID = fmt::format("{}-{}", kind, s.int64(0));
  h.CallID = s.int64(1);
  h.CallName = s.text(2);
  h.ProjectID = s.int64(3);
  h.ProjectName = s.text(4);
  h.OffsetMs = s.int64(5);
  h.StartedAt = s.text(6);
  h.Speaker = label;
  h.Snippet = s.text(7);
  return h;
}

TranscriptSearchHit scanHit(const sqlite::Stmt& s) {
  TranscriptSearchHit h;
  h.BatchID = s.text(0);
  h.CallID = s.int64(1);
  h.CallName = s.text(2);
  h.ProjectID = s.int64(3);
  h.ProjectName = s.text(4);
  h.StartedAt = s.text(7);
  // A line stored without its place in the recording counts from the call's start.
  h.OffsetMs = s.isNull(5) ? offsetSinceStart(parseUTCTimestamp(h.StartedAt).value_or(core::WallClock::time_point{}),
                                              s.text(6))
                           : s.int64(5);
  auto displayName = s.text(11);
  h.Speaker = !displayName.empty() ? displayName : ResearcherSpeakerLabel(s.text(8), s.text(9), s.text(10));
  h.Snippet = s.text(12);
  return h;
}

}  // namespace

// Created after the upgrade sequence: the triggers name columns of batches that
// older files gain only there, and the upgrade's table rebuilds check every trigger.
Status ensureTranscriptSearchSchema(sqlite::Conn& c) {
  // Each line index takes lines stored from now on as they are written, whoever writes them.
  static constexpr const char* kLineIndexTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON batches
WHEN COALESCE(new.speaker_source, '') <> 'manual_answer'
BEGIN
  INSERT INTO {0} (rowid, text, batch_id) VALUES (new.rowid, new.text, new.id);
END;
CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE OF text ON batches
BEGIN
  DELETE FROM {0} WHERE rowid = old.rowid AND batch_id = old.id;
  INSERT INTO {0} (rowid, text, batch_id)
    SELECT new.rowid, new.text, new.id WHERE COALESCE(new.speaker_source, '') <> 'manual_answer';
END;
CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON batches
BEGIN
  DELETE FROM {0} WHERE rowid = old.rowid AND batch_id = old.id;
END;
)sql";
  // The notes of marked moments (rowid: the mark's id) and the notes typed during a
  // call (rowid: the call's id), each searched beside the lines through indexes of its own.
  static constexpr const char* kNoteIndex = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS {0} USING fts5(
  {3}, {4}
);
CREATE TRIGGER IF NOT EXISTS {0}_insert AFTER INSERT ON {1}
BEGIN
  INSERT INTO {0} (rowid, {3}) VALUES (new.{2}, new.{3});
END;
CREATE TRIGGER IF NOT EXISTS {0}_update AFTER UPDATE OF {3} ON {1}
BEGIN
  DELETE FROM {0} WHERE rowid = old.{2};
  INSERT INTO {0} (rowid, {3}) VALUES (new.{2}, new.{3});
END;
CREATE TRIGGER IF NOT EXISTS {0}_delete AFTER DELETE ON {1}
BEGIN
  DELETE FROM {0} WHERE rowid = old.{2};
END;
INSERT INTO {0} (rowid, {3})
  SELECT {2}, {3} FROM {1} WHERE {2} NOT IN (SELECT rowid FROM {0});
)sql";
  static constexpr const char* kSearchSchema = R"sql(
-- Full-text index of transcript lines for search across interviews. Its rowid is
-- the line's rowid in batches when indexed; batch_id is the line's identity.
-- Prefix indexes of two and three letters keep the word being typed as quick
-- to look up as a whole word.
CREATE VIRTUAL TABLE IF NOT EXISTS transcript_search USING fts5(
  text, batch_id UNINDEXED, tokenize = 'porter unicode61', prefix = '2 3'
);
-- The same lines split into runs of punctuation, symbols and emoji ("&", "-->",
-- a thumbs up), which the word index drops; same rowids.
CREATE VIRTUAL TABLE IF NOT EXISTS transcript_symbol_search USING fts5(
  text, batch_id UNINDEXED, tokenize = "unicode61 categories 'P* S*'"
);
-- Lines stored before an index existed are added in the background, in rowid
-- order from next_rowid; done once a pass found nothing left.
CREATE TABLE IF NOT EXISTS transcript_search_backfill (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next_rowid INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO transcript_search_backfill (id) VALUES (1);
)sql";
  auto hadSymbols = TRY(c.queryValue<int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'transcript_symbol_search'"));
  TRY(wrapped("create transcript search index", c.execScript(kSearchSchema)));
  for (const char* index : {kLineIndexes.words, kLineIndexes.symbols})
    TRY(wrapped("create transcript search index", c.execScript(fmt::format(kLineIndexTriggers, index))));
  for (auto [ix, table, key, column] : {std::tuple{kMarkIndexes, "call_marks", "id", "note"},
                                        std::tuple{kNoteIndexes, "call_notes", "call_id", "text"}}) {
    TRY(wrapped("create transcript search index",
                c.execScript(fmt::format(kNoteIndex, ix.words, table, key, column, kWordTokenizer))));
    TRY(wrapped("create transcript search index",
                c.execScript(fmt::format(kNoteIndex, ix.symbols, table, key, column, kSymbolTokenizer))));
  }
  // A database indexed before the symbol index existed has its lines passed again.
  if (hadSymbols == 0)
    TRY(wrapped("create transcript search index",
                c.exec("UPDATE transcript_search_backfill SET next_rowid = 0, done = 0 WHERE id = 1")));
  return core::ok();
}

Result<std::vector<TranscriptSearchHit>> searchTranscripts(sqlite::Conn& c, const SearchExpression& expr, int limit) {
  std::vector<TranscriptSearchHit> out;
  if (expr.empty()) return out;
  if (limit < 1 || limit > kMaxHits) limit = kDefaultHits;
  // Lines, marks and notes, best first by their rank in their own index.
  std::vector<std::pair<double, TranscriptSearchHit>> ranked;
  auto run = [&](std::string_view what, const std::string& sql, auto&& onRow) -> Status {
    const auto& match = expr.words.empty() ? expr.symbols : expr.words;
    if (!expr.words.empty() && !expr.symbols.empty())
      return wrapped(what, c.query(sql, onRow, match, limit, kRankedMatches - 1, expr.symbols));
    return wrapped(what, c.query(sql, onRow, match, limit, kRankedMatches - 1));
  };
  TRY(run("search transcripts", lineSearchSQL(expr),
          [&](const sqlite::Stmt& s) { ranked.emplace_back(s.real(13), scanHit(s)); }));
  TRY(run("search marks", noteSearchSQL(kMarkIndexes, expr, "call_marks", "id", "n.offset_ms"),
          [&](const sqlite::Stmt& s) { ranked.emplace_back(s.real(8), scanNoteHit(s, "mark", "Mark")); }));
  TRY(run("search notes", noteSearchSQL(kNoteIndexes, expr, "call_notes", "call_id", "0"),
          [&](const sqlite::Stmt& s) { ranked.emplace_back(s.real(8), scanNoteHit(s, "notes", "Notes")); }));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ranked.size() > static_cast<std::size_t>(limit)) ranked.resize(limit);
  for (auto& [rank, hit] : ranked) out.push_back(std::move(hit));
  return out;
}

Result<bool> SQLiteStore::IndexUnsearchedLines(const Context& ctx, int maxLines) {
  bool done = false;
  auto pass = [&](sqlite::Conn& c) -> Status {
    std::optional<std::pair<int64_t, bool>> state;
    TRY(c.query("SELECT next_rowid, done FROM transcript_search_backfill WHERE id = 1",
                [&](const sqlite::Stmt& s) { state.emplace(s.int64(0), s.int64(1) != 0); }));
    if (!state || state->second) {
      done = true;
      return core::ok();
    }
    auto from = state->first;
    auto upto = TRY(c.queryOptional<int64_t>(
        "SELECT MAX(rowid) FROM (SELECT rowid FROM batches WHERE rowid > ? ORDER BY rowid LIMIT ?)", from, maxLines));
    if (!upto || *upto <= from) {
      done = true;
      TRY(c.exec("UPDATE transcript_search_backfill SET done = 1 WHERE id = 1"));
      return core::ok();
    }
    // Lines stored since an index existed are in it already, through the trigger.
    for (const char* index : {kLineIndexes.words, kLineIndexes.symbols})
      TRY(c.exec(fmt::format(R"(
        INSERT INTO {0} (rowid, text, batch_id)
        SELECT b.rowid, b.text, b.id FROM batches b
        WHERE b.rowid > ? AND b.rowid <= ? AND COALESCE(b.speaker_source, '') <> 'manual_answer'
          AND NOT EXISTS (SELECT 1 FROM {0} f WHERE f.rowid = b.rowid))",
                             index),
                 from, *upto));
    TRY(c.exec("UPDATE transcript_search_backfill SET next_rowid = ? WHERE id = 1", *upto));
    return core::ok();
  };
  TRY(wrapped("index transcript lines for search",
              retrySQLiteBusy(
                  ctx, [&] { return inTx(ctx, "begin search index pass", "commit search index pass", pass); },
                  clock())));
  return done;
}

}  // namespace storage
