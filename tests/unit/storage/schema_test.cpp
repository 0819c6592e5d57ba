/*
 * Checks what opening a store creates and what the storage helpers return. The schema tests read
 * the file through a separate raw connection and compare its tables, indexes and seed row with
 * fixed lists, so a schema change has to be made in those lists too. Others cover when the schema
 * is set up again, how paths become URIs, time and id formats, and backups. The last one runs a
 * query inside its own row loop to check that statements on one connection don't disturb each
 * other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "core/fs.hpp"
#include "store_fixture.hpp"

using namespace storetest;
using ::testing::ElementsAre;

namespace {

const std::vector<std::string> kTables = {"app_settings",   "batch_hypotheses", "batches", "call_marks", "call_notes", "call_pauses", "call_recorded_time", "calls",
                                          "core_sync_state", "hypotheses",      "hypothesis_evidence",
                                          "probes",         "research_batches", "speaker_names",
                                          "transcript_line_offsets", "ui_events"};
// The search indexes: their tables, the tables full-text search keeps for each, and the backfill cursor.
const std::vector<std::string> kSearchTables = [] {
  // The loop adds six names for each of six indexes, the index itself and five helper tables such
  // as mark_search_data, giving 37 names with this one.
  std::vector<std::string> out = {"transcript_search_backfill"};
  for (std::string index : {"mark_search", "mark_symbol_search", "note_search", "note_symbol_search",
                            "transcript_search", "transcript_symbol_search"})
    for (std::string part : {"", "_config", "_content", "_data", "_docsize", "_idx"}) out.push_back(index + part);
  return out;
}();

TEST(SchemaOpen, NewFileHasEveryTableIndexAndOnlyTheSyncStateRow) {
  TempStore db;
  auto c = rawConn(db.path());
  auto l = layoutOf(*c);
  std::vector<std::string> tables;
  for (auto& [name, cols] : l.tables) tables.push_back(name);
  auto wantTables = kTables;
  wantTables.insert(wantTables.end(), kSearchTables.begin(), kSearchTables.end());
  // Only the expected names are sorted, so layoutOf has to return its tables in ascending order
  // for the lists to match.
  std::sort(wantTables.begin(), wantTables.end());
  EXPECT_EQ(tables, wantTables);

  std::vector<std::string> indexes;
  for (auto& [name, sql] : l.indexes) indexes.push_back(name);
  // Compared in order, so a new index must be added at its alphabetical place.
  std::vector<std::string> want = {
      "batch_hypotheses_batch_idx", "batch_hypotheses_status_idx", "batches_call_created_idx", "batches_created_idx", "call_marks_call_idx", "call_pauses_call_idx",
      "calls_core_interview_id_idx", "calls_live_source_id_idx", "calls_research_batch_idx", "calls_status_idx",
      "calls_updated_idx", "evidence_hypothesis_idx", "evidence_probe_idx", "hypotheses_batch_hypothesis_idx",
      "hypotheses_call_idx", "hypotheses_status_idx", "probes_call_status_source_idx", "probes_hypothesis_idx",
      "probes_status_idx", "research_batches_core_folder_id_idx", "research_batches_updated_idx",
      "ui_events_call_time_idx", "ui_events_event_idx", "ui_events_subject_time_idx"};
  EXPECT_EQ(indexes, want);
  // SQLite keeps the text of a CREATE statement, so even its line break and indent must match. The
  // WHERE clause lets many calls have no live_source_id while real values stay unique.
  EXPECT_EQ(l.indexes["calls_live_source_id_idx"],
            "CREATE UNIQUE INDEX calls_live_source_id_idx ON calls(live_source_id)\n"
            "      WHERE live_source_id IS NOT NULL AND live_source_id <> ''");

  int64_t rows = 0;
  // Counts the application's tables only, because the full-text helper tables hold rows of their
  // own even when nothing is indexed.
  for (auto& t : kTables) rows += value(*c, "SELECT COUNT(*) FROM " + t);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(value(*c, "SELECT id FROM core_sync_state"), 1);
  EXPECT_EQ(value<std::string>(*c, "SELECT status FROM core_sync_state"), "idle");
}

TEST(SchemaOpen, ConnectionSettings) {
  TempStore db;
  // Runs on the store's own connection: apart from journal_mode, these settings belong to a
  // connection and a raw one could show different values.
  auto pragma = [&](const char* sql) {
    return db.exec([&](storage::sqlite::Conn& c) { return c.queryValue<std::string>(sql); });
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "15000");
}

TEST(SchemaOpen, InitialisesOncePerPathAndAgainAfterDeletion) {
  testsupport::TempDir dir;
  auto path = dir.file("once.sqlite");
  // The counter covers the whole process, so only the difference from here is compared.
  auto before = storage::schemaInitCount();
  ASSERT_TRUE(storage::OpenSQLite(path));
  ASSERT_TRUE(storage::OpenSQLite(path));
  EXPECT_EQ(storage::schemaInitCount() - before, 1);

  // The WAL and its index go too, since a leftover log would not belong to the new file. Removing
  // a file that isn't there is no error.
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto again = storage::OpenSQLite(path);
  ASSERT_TRUE(again) << again.error().message();
  // A path that was set up before must be set up again once its file is gone, or the new file
  // would have no tables.
  EXPECT_EQ(storage::schemaInitCount() - before, 2);
  auto c = rawConn(path);
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM core_sync_state"), 1);
}

TEST(SchemaOpen, OpenExistingRefusesMissingFileAndCreatesNothing) {
  testsupport::TempDir dir;
  auto path = dir.file("missing.sqlite");
  auto s = storage::OpenExistingSQLite(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::is(s.error(), storage::ErrSQLiteNotExist()));
  EXPECT_EQ(s.error().message(), "sqlite database does not exist");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Here the parent is a regular file, so the check itself fails, and that is reported differently
  // from a database that is simply missing.
  auto notDir = storage::OpenExistingSQLite(dir.write("file", "x") + "/db.sqlite");
  ASSERT_FALSE(notDir);
  EXPECT_THAT(notDir.error().message(), ::testing::StartsWith("stat sqlite database: "));
}

TEST(SchemaOpen, RelativePathsAndSpacesOpenTheSameFile) {
  testsupport::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = storage::OpenSQLite("my data?#%.sqlite");
  // The working directory is shared by the whole process, so it is restored before an assertion
  // can leave the test early.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.file("my data?#%.sqlite")));
  // Slashes stay, while the space and the question mark are escaped. A bare ? would start the
  // URI's options and cut the file name short.
  EXPECT_EQ(storage::sqliteURI("/tmp/a b/c?.db"), "file:///tmp/a%20b/c%3F.db");
  (*rel)->Close();
  (*rel)->Close();  // a second close does nothing
}

TEST(Values, UTCTimestamp) {
  using namespace std::chrono;
  // 999,900 microseconds is cut to 999 ms; rounding would have moved the time on to the next
  // second.
  auto t = sys_days(2024y / 5 / 1) + 12h + 34min + 56s + microseconds(999'900);
  EXPECT_EQ(storage::utcTimestamp(t), "2024-05-01T12:34:56.999Z");
  // The two-hour offset is subtracted, 14:34 becoming 12:34, and the fraction .5 is written as
  // .500.
  auto parsed = storage::parseUTCTimestamp("2024-05-01T14:34:56.5+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(storage::utcTimestamp(*parsed), "2024-05-01T12:34:56.500Z");
  for (auto text : {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56.123456789Z"})
    EXPECT_TRUE(storage::parseUTCTimestamp(text)) << text;
  // Refused in turn: empty text, a space instead of T, no zone, month 13, and plain words.
  for (auto text : {"", "2024-05-01 12:34:56", "2024-05-01T12:34:56", "2024-13-01T00:00:00Z", "yesterday"})
    EXPECT_FALSE(storage::parseUTCTimestamp(text)) << text;
}

TEST(Values, RandomBatchID) {
  std::regex shape("^b_[0-9a-f]{16}$");
  auto a = storage::randomBatchID().value(), b = storage::randomBatchID().value();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);

  // The caller can supply the source of bytes. It fills eight, A0 to A7, and each becomes two hex
  // digits after "b_".
  auto fixed = storage::randomBatchID([](std::span<uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return core::ok();
  });
  EXPECT_EQ(fixed.value(), "b_a0a1a2a3a4a5a6a7") << "high nibble first, in byte order";

  // A failing source must give an error that keeps its cause, not an id made from unfilled bytes.
  auto failed = storage::randomBatchID([](std::span<uint8_t>) -> core::Status {
    return core::fail(core::sysError("getrandom", "", ENOSYS));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "generate transcript batch id: getrandom: function not implemented");
}

TEST(Backup, CopiesOpenStoreAndClosedFileIncludingQuotedTargets) {
  TempStore db;
  db.project("kept");
  // The target already exists and has an apostrophe in its name, so the backup has to replace old
  // contents and cope with the quote in SQL.
  auto target = db.dir().write("it's backup.sqlite", "old contents");
  ASSERT_TRUE(db->BackupToFile(bg(), target));
  EXPECT_EQ(value<std::string>(*rawConn(target), "SELECT name FROM research_batches"), "kept");

  auto second = db.dir().file("copy2.sqlite");
  // Copies by path instead of through the store, while db still has the same file open.
  auto st = storage::BackupDatabaseFile(bg(), db.path(), second);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(value<std::string>(*rawConn(second), "SELECT name FROM research_batches"), "kept");

  auto missing = storage::BackupDatabaseFile(bg(), db.dir().file("none.sqlite"), second);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("database file: "));
}

}  // namespace

namespace {

TEST(SQLiteLayer, SameStatementRunsInsideItsOwnRowLoop) {
  TempStore db;
  for (auto name : {"a", "b", "c"}) db.project(name);
  constexpr const char* kSQL = "SELECT name FROM research_batches WHERE id >= ? ORDER BY id";
  std::vector<std::string> pairs;
  auto st = db->withConn(bg(), [&](storage::sqlite::Conn& c) {
    return c.query(kSQL, [&](const storage::sqlite::Stmt& outer) -> core::Status {
      auto name = outer.text(0);
      // Runs the same SQL text on the same connection while the outer loop is part way through. If
      // both shared one prepared statement, binding 3 here would reset the outer one and break its
      // loop. The outer query starts at id 1 and sees a, b and c; the inner one starts at 3 and
      // sees only c, so the pairs are ac, bc and cc.
      return c.query(kSQL, [&](const storage::sqlite::Stmt& inner) { pairs.push_back(name + inner.text(0)); },
                     int64_t{3});
    }, int64_t{1});
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(pairs, (std::vector<std::string>{"ac", "bc", "cc"}));
}

}  // namespace
