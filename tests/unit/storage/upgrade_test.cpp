/*
 * Builds SQLite files in an outdated, half-upgraded or incomplete layout, lets the storage code
 * bring them up to date, and checks both the schema and the surviving rows. Most fixtures are
 * written through a raw connection, which is closed before the store opens the file and upgrades
 * it. The result is then inspected over a separate raw connection and compared with the layout of
 * a newly created store, so no expected schema is spelled out here. Two tests instead stop or
 * imitate a stop in the middle of the rebuild of the probes table and require the next start to
 * finish it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "store_fixture.hpp"

using namespace storetest;

namespace {

// Replaces each {0} in the layout below. SQLite accepts an expression as a column default only
// inside parentheses. The format gives text such as 2024-01-01T10:00:00.000Z, the same shape as
// the times inserted by hand, so comparing strings also compares times.
constexpr const char* kTS = "TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))";

// The earliest layout: only the columns every table started with, the retired
// calls columns, probes that require a hypothesis, the old one-pending-probe
// index, and none of speaker_names, ui_events and core_sync_state.
std::string oldestLayout() {
  // Doubled braces are fmt escapes: '{{}}' reaches SQLite as '{}'. The batch times are picked
  // against the calls: 09:00 precedes them all, 10:10 lies only in call 1 (10:00 to 11:00), 10:45
  // lies in call 1 and call 2 (10:30 to 12:00), 13:00 lies in none, and 10:05 on the next day lies
  // in call 3, which has no end. Changing a time changes which call the upgrade is expected to
  // assign.
  return fmt::format(R"(
    CREATE TABLE research_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, created_at {0}, updated_at {0});
    CREATE TABLE calls (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, status TEXT NOT NULL DEFAULT 'active',
      schema_version INTEGER NOT NULL DEFAULT 1, transcript TEXT, last_applied_batch_id TEXT,
      tree_json TEXT, tree_version INTEGER, summary TEXT, background_summary TEXT, window_batch_ids TEXT,
      started_at {0}, ended_at TEXT, updated_at {0});
    CREATE TABLE batches (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at {0});
    CREATE TABLE hypotheses (id INTEGER PRIMARY KEY AUTOINCREMENT,
      call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE, text TEXT NOT NULL,
      score REAL NOT NULL DEFAULT 0.0, status TEXT NOT NULL DEFAULT 'open', evidence_count INTEGER NOT NULL DEFAULT 0,
      created_at {0}, updated_at {0});
    CREATE TABLE batch_hypotheses (id INTEGER PRIMARY KEY AUTOINCREMENT,
      research_batch_id INTEGER NOT NULL REFERENCES research_batches(id) ON DELETE CASCADE, text TEXT NOT NULL,
      score REAL NOT NULL DEFAULT 0.0, status TEXT NOT NULL DEFAULT 'open', evidence_count INTEGER NOT NULL DEFAULT 0,
      created_at {0}, updated_at {0});
    CREATE TABLE probes (id INTEGER PRIMARY KEY AUTOINCREMENT,
      call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
      hypothesis_id INTEGER NOT NULL REFERENCES hypotheses(id) ON DELETE CASCADE,
      text TEXT NOT NULL, rationale TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending',
      asked_in_batch_id TEXT, answered_in_batch_id TEXT, answered_at TEXT, answer_confidence REAL,
      dismissed_reason TEXT, created_at {0}, updated_at {0});
    CREATE UNIQUE INDEX probes_one_pending_per_call ON probes(call_id) WHERE status = 'pending';
    CREATE TABLE hypothesis_evidence (id INTEGER PRIMARY KEY AUTOINCREMENT,
      hypothesis_id INTEGER NOT NULL REFERENCES hypotheses(id) ON DELETE CASCADE,
      probe_id INTEGER REFERENCES probes(id) ON DELETE SET NULL, batch_id TEXT NOT NULL, quote TEXT NOT NULL,
      delta REAL NOT NULL, reasoning TEXT NOT NULL, score_before REAL NOT NULL, score_after REAL NOT NULL,
      created_at {0});
    CREATE TABLE app_settings (id INTEGER PRIMARY KEY CHECK (id = 1), audio_source TEXT, mic_source TEXT,
      stt_model TEXT, max_speakers INTEGER, stt_eot_confidence REAL, stt_min_turn_silence_ms INTEGER,
      stt_max_turn_silence_ms INTEGER, updated_at {0});

    INSERT INTO research_batches (id, name) VALUES (1, 'Old project');
    INSERT INTO calls (id, name, status, tree_json, summary, started_at, ended_at) VALUES
      (1, 'first', 'ended', '{{}}', 's', '2024-01-01T10:00:00.000Z', '2024-01-01T11:00:00.000Z'),
      (2, 'overlap', 'ended', NULL, NULL, '2024-01-01T10:30:00.000Z', '2024-01-01T12:00:00.000Z'),
      (3, 'open', 'active', NULL, NULL, '2024-01-02T10:00:00.000Z', NULL);
    INSERT INTO batches (id, text, created_at) VALUES
      ('b_before', 'too early', '2024-01-01T09:00:00.000Z'),
      ('b_first', 'in first', '2024-01-01T10:10:00.000Z'),
      ('b_overlap', 'in both', '2024-01-01T10:45:00.000Z'),
      ('b_gap', 'between calls', '2024-01-01T13:00:00.000Z'),
      ('b_open', 'in open call', '2024-01-02T10:05:00.000Z');
    INSERT INTO hypotheses (id, call_id, text) VALUES (1, 1, 'They hate invoices');
    INSERT INTO probes (id, call_id, hypothesis_id, text, status) VALUES
      (7, 1, 1, 'Tell me about invoices', 'answered'), (8, 3, 1, 'And then?', 'pending');
    INSERT INTO hypothesis_evidence (hypothesis_id, probe_id, batch_id, quote, delta, reasoning, score_before, score_after)
      VALUES (1, 7, 'b_first', 'I hate them', 0.3, 'clear', 0, 0.3);
    INSERT INTO app_settings (id, audio_source) VALUES (1, 'mic');
  )",
                     kTS);
}

// The temporary store has to live until layoutOf has read its file; the layout is returned by
// value and outlives it.
Layout freshLayout() {
  TempStore fresh;
  return layoutOf(*rawConn(fresh.path()));
}

// The layout of an upgraded database must equal a fresh one; the only known
// difference is the default of app_settings.velmora_target ('dev' on upgrade).
void expectFreshLayout(storage::sqlite::Conn& c) {
  // Only the copy in got is edited, so the file keeps its real default. Because this rewrite hides
  // whatever default the column has, the tests check 'dev' and 'prod' separately by reading a
  // settings row. The replacement text must equal the line layoutOf yields for a fresh store,
  // character for character.
  auto got = layoutOf(c), want = freshLayout();
  for (auto& col : got.tables["app_settings"])
    if (col.starts_with("velmora_target ")) col = "velmora_target TEXT 1 'prod' 0";
  EXPECT_EQ(got.tables, want.tables);
  EXPECT_EQ(got.indexes, want.indexes);
}

// Re-running initialisation on an upgraded file must not touch the schema.
void expectSecondRunChangesNothing(const std::string& path) {
  auto c = rawConn(path, 1000);
  // SQLite raises schema_version with every schema change, so even dropping an index and creating
  // the same one again would show here, though the layouts would compare equal.
  auto before = value(*c, "PRAGMA schema_version");
  auto st = storage::initSchema(*c);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(value(*c, "PRAGMA schema_version"), before);
}

// Returns only the path: the store that ran the upgrade is destroyed on return, and the tests look
// at the file through their own connection. The checks are EXPECT because gtest's ASSERT macros
// need a function returning void.
std::string openFixture(const testsupport::TempDir& dir, const std::string& sql) {
  auto path = dir.file("old.sqlite");
  {
    // The inner scope destroys the raw connection before the store opens the same file, so the
    // upgrade does not meet a second open handle.
    auto raw = storage::sqlite::Conn::open(path, 0x6 /* READWRITE|CREATE */);
    EXPECT_TRUE(raw);
    execOK(**raw, sql);
  }
  auto store = storage::OpenSQLite(path);
  EXPECT_TRUE(store) << store.error().message();
  return path;
}

TEST(Upgrade, OldestLayoutBecomesCurrentKeepingRows) {
  testsupport::TempDir dir;
  auto path = openFixture(dir, oldestLayout());
  auto c = rawConn(path, 1000);
  expectFreshLayout(*c);

  EXPECT_EQ(value<std::string>(*c, "SELECT name FROM research_batches WHERE id = 1"), "Old project");
  // A NULL call_id makes the whole concatenation NULL, and group_concat skips NULLs, so b_before
  // and b_gap are absent because they belong to no call. b_overlap at 10:45 fits calls 1 and 2 and
  // goes to call 2, the one that started later. The ordered subquery keeps the text stable.
  EXPECT_EQ(value<std::string>(*c, "SELECT group_concat(id || '=' || call_id, ',') FROM "
                                   "(SELECT id, call_id FROM batches ORDER BY id)"),
            "b_first=1,b_open=3,b_overlap=2");
  // Probes: rows survive the rebuild, evidence still points at them, hypothesis may be NULL now.
  EXPECT_EQ(value<std::string>(*c, "SELECT group_concat(id || ':' || status || ':' || source, ',') FROM probes"),
            "7:answered:system,8:pending:system");
  EXPECT_EQ(value(*c, "SELECT probe_id FROM hypothesis_evidence"), 7);
  // No hypothesis_id is given, which the old NOT NULL column would have refused.
  execOK(*c, "INSERT INTO probes (call_id, text, source) VALUES (3, 'custom question', 'custom')");
  // Foreign key enforcement is a setting of each SQLite connection. It has to be on here, or the
  // orphan insert below would succeed and the delete after it would leave probe_id at 7.
  EXPECT_EQ(value(*c, "PRAGMA foreign_keys"), 1);
  EXPECT_FALSE(c->execScript("INSERT INTO probes (call_id, text) VALUES (999, 'orphan')"));
  execOK(*c, "DELETE FROM probes WHERE id = 7");
  // ON DELETE SET NULL takes effect only if the evidence table's reference names the rebuilt
  // probes table. COALESCE turns the NULL into text so that it can be read as a string.
  EXPECT_EQ(value<std::string>(*c, "SELECT COALESCE(probe_id, 'NULL') FROM hypothesis_evidence"), "NULL")
      << "the evidence reference resolves to the rebuilt table";

  // This settings row is older than the column, so it shows the default that the upgrade gave to
  // existing rows.
  EXPECT_EQ(value<std::string>(*c, "SELECT velmora_target FROM app_settings"), "dev");
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM core_sync_state WHERE id = 1"), 1);
  expectSecondRunChangesNothing(path);
}

// The oldest layout in a file that no store of this process has opened yet.
std::string oldestLayoutFile(const testsupport::TempDir& dir) {
  auto path = dir.file("old.sqlite");
  auto raw = storage::sqlite::Conn::open(path, 0x6 /* READWRITE|CREATE */);
  EXPECT_TRUE(raw);
  execOK(**raw, oldestLayout());
  return path;
}

// Refuses ALTER TABLE on probes_migrate: the rename fails as a crash at that point would stop it.
int denyProbesMigrateRename(void*, int action, const char*, const char* table, const char*, const char*) {
  // SQLite calls the authorizer while it compiles a statement. For SQLITE_ALTER_TABLE the first
  // string is the database name and the second the table name; for other actions the table may be
  // null, hence the test before the comparison. SQLITE_DENY makes the statement fail with an
  // error, while everything else goes through.
  return action == SQLITE_ALTER_TABLE && table && std::string_view(table) == "probes_migrate" ? SQLITE_DENY
                                                                                            : SQLITE_OK;
}

// Joins id and text of each probe in id order, so one string comparison covers the number of rows,
// their ids and their contents.
std::string probeRows(storage::sqlite::Conn& c) {
  return value<std::string>(c, "SELECT group_concat(id || ':' || text, ',') FROM (SELECT id, text FROM probes ORDER BY id)");
}

TEST(Upgrade, ProbesRebuildThatFailsPartWayLeavesTheOldTableWhole) {
  testsupport::TempDir dir;
  auto path = oldestLayoutFile(dir);
  auto c = rawConn(path, 1000);
  // The authorizer belongs to this connection and is removed straight after the call. Left in
  // place, it would also refuse the rename in the second initSchema below.
  sqlite3_set_authorizer(c->raw(), denyProbesMigrateRename, nullptr);
  auto st = storage::initSchema(*c);
  sqlite3_set_authorizer(c->raw(), nullptr, nullptr);
  ASSERT_FALSE(st);
  // The prefix proves that the rebuild got as far as the rename; a failure in an earlier step
  // would not test the rollback of a finished copy.
  EXPECT_THAT(st.error().message(), testing::StartsWith("rename probes_migrate: "));

  EXPECT_EQ(probeRows(*c), "7:Tell me about invoices,8:And then?");
  // A leftover copy would mean that the failed rebuild was not rolled back as a whole.
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'probes_migrate'"), 0);
  EXPECT_FALSE(c->inTransaction());
  EXPECT_EQ(value(*c, "PRAGMA foreign_keys"), 1);

  ASSERT_TRUE(storage::initSchema(*c)) << "the next start completes the upgrade";
  EXPECT_EQ(probeRows(*c), "7:Tell me about invoices,8:And then?");
  expectFreshLayout(*c);
}

TEST(Upgrade, ProbesStrandedBetweenDropAndRenameAreRecoveredOnStart) {
  testsupport::TempDir dir;
  auto path = oldestLayoutFile(dir);
  {
    auto c = rawConn(path, 1000);
    // Upgrades fully first, so that the stranded probes table is the only thing left for the next
    // start to repair.
    ASSERT_TRUE(storage::initSchema(*c));
    // What a build that dropped probes and renamed the copy in separate statements
    // left behind when it stopped in between: every probe in an unindexed
    // probes_migrate, and references that still name probes.
    execOK(*c, "PRAGMA foreign_keys=OFF; PRAGMA legacy_alter_table=ON; ALTER TABLE probes RENAME TO probes_migrate;"
               "DROP INDEX probes_hypothesis_idx; DROP INDEX probes_status_idx; DROP INDEX probes_call_status_source_idx;");
  }
  // The store is a temporary that is gone after this statement; opening it is what triggers the
  // recovery.
  ASSERT_TRUE(storage::OpenSQLite(path));

  auto c = rawConn(path, 1000);
  EXPECT_EQ(probeRows(*c), "7:Tell me about invoices,8:And then?");
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'probes_migrate'"), 0);
  EXPECT_EQ(value(*c, "SELECT probe_id FROM hypothesis_evidence"), 7);
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  expectFreshLayout(*c);
  execOK(*c, "INSERT INTO probes (call_id, text) VALUES (3, 'after recovery')");
  EXPECT_EQ(value(*c, "SELECT MAX(id) FROM probes"), 9) << "ids continue after the recovered ones";
}

TEST(Upgrade, MissingLaterTablesAreCreated) {
  testsupport::TempDir dir;
  // Copied into a std::string so that the SQL that damages the schema can be appended with +.
  // Starting from the current script isolates the missing tables from all other upgrade steps.
  std::string current(storage::schemaScript());
  auto path = openFixture(dir, current + R"(
    DROP TABLE speaker_names; DROP TABLE ui_events; DROP TABLE core_sync_state;
    INSERT INTO research_batches (name) VALUES ('kept');)");
  auto c = rawConn(path, 1000);
  expectFreshLayout(*c);
  // The dropped table took its row with it, so recreating the table is not enough: its single row
  // must be put back too.
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM core_sync_state"), 1);
  EXPECT_EQ(value<std::string>(*c, "SELECT name FROM research_batches"), "kept");
  expectSecondRunChangesNothing(path);
}

TEST(Upgrade, RetiredColumnsAndIndexAreDropped) {
  testsupport::TempDir dir;
  std::string current(storage::schemaScript());
  // Puts some of the retired columns and the old index back on top of the current schema. The call
  // has a value in summary, so the drop is tried on a column that holds data, and the call itself
  // must survive it.
  auto path = openFixture(dir, current + R"(
    ALTER TABLE calls ADD COLUMN tree_json TEXT;
    ALTER TABLE calls ADD COLUMN summary TEXT;
    ALTER TABLE calls ADD COLUMN window_batch_ids TEXT;
    CREATE UNIQUE INDEX probes_one_pending_per_call ON probes(call_id) WHERE status = 'pending';
    INSERT INTO research_batches (name) VALUES ('p');
    INSERT INTO calls (research_batch_id, name, summary) VALUES (1, 'kept', 'old summary');)");
  auto c = rawConn(path, 1000);
  expectFreshLayout(*c);
  EXPECT_EQ(value<std::string>(*c, "SELECT name FROM calls"), "kept");
  expectSecondRunChangesNothing(path);
}

TEST(Upgrade, FreshDatabaseIsANoOpAndNewSettingsRowsTargetProd) {
  TempStore db;
  expectSecondRunChangesNothing(db.path());
  // Names no target, so the column default of a fresh database decides: 'prod', where the upgraded
  // row in the first test reads 'dev'.
  db.sql("INSERT INTO app_settings (id) VALUES (1)");
  EXPECT_EQ(db.query<std::string>("SELECT velmora_target FROM app_settings"), "prod");
}

}  // namespace
