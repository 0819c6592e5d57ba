// The upgrade sequence that brings databases of older layouts to the current
// one. No version number is kept: each step inspects the database and does its
// change only when needed, so the sequence is safe to repeat and to resume.
// Table and column names in statement text are fixed constants of this file.
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

using sqlite::Conn;

// Upgrades the schema through one entry point, migrateSchema, which calls the helpers above it in
// a fixed order: repair a half-done probes rebuild, add and drop columns, fill in batch call ids,
// rebuild probes if needed, then add the sync columns and tables. The first failing step ends the
// run with its error. There is no transaction around the whole sequence, so finished steps stay
// and the next run passes over them. The base tables must exist beforehand, because adding a
// column to a missing table fails.
const char* const kTS = "TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))";

// Walks PRAGMA table_info(table); onColumn(name, notnull) returns true to stop.
template <class F>
Status walkColumns(Conn& c, std::string_view table, F&& onColumn) {
  // A missing table gives no rows here rather than an error, so the callback is not called and
  // both column checks below answer false.
  auto st = c.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return core::fail(core::wrap(fmt::format("inspect {} columns", table), st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return core::fail(row.error());
    if (!*row) return core::ok();
    // In the rows of table_info, field 1 is the column name and field 3 its NOT NULL flag.
    if (onColumn(st->text(1), st->int64(3) != 0)) return core::ok();
  }
}

// The lambda stores the comparison and returns it too, so the walk ends at the match and found
// keeps its true value.
Result<bool> columnExists(Conn& c, std::string_view table, std::string_view column) {
  bool found = false;
  TRY(walkColumns(c, table, [&](const std::string& name, bool) { return found = (name == column); }));
  return found;
}

// A column that does not exist gives false, the same answer as a nullable one.
Result<bool> columnIsNotNull(Conn& c, std::string_view table, std::string_view column) {
  bool notNull = false;
  TRY(walkColumns(c, table, [&](const std::string& name, bool nn) {
    if (name != column) return false;
    notNull = nn;
    return true;
  }));
  return notNull;
}

Result<bool> columnHasNullValues(Conn& c, std::string_view table, std::string_view column) {
  auto n = c.queryValue<int64_t>(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IS NULL", table, column));
  if (!n) return core::fail(core::wrap(fmt::format("count null {}.{}", table, column), n.error()));
  return *n > 0;
}

// SQLite reports this case under its general error code, so the message text is what tells it from
// other failures.
bool isDuplicateColumnErr(const core::Error& err) {
  return core::toLower(err.message()).find("duplicate column name") != std::string::npos;
}

// The definition must be one that SQLite accepts in ADD COLUMN: NOT NULL needs a default that is
// not null, and the default cannot be an expression in parentheses once the table has rows. That
// is why kTS appears in CREATE TABLE statements and not in these steps. Existing rows read the
// default, or NULL if there is none.
Status ensureColumn(Conn& c, std::string_view table, std::string_view column, std::string_view definition) {
  if (TRY(columnExists(c, table, column))) return core::ok();
  auto st = c.execScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  if (st || isDuplicateColumnErr(st.error())) return core::ok();  // another connection added it meanwhile
  return core::fail(core::wrap(fmt::format("add {}.{}", table, column), st.error()));
}

// SQLite refuses to drop a column that an index, a key or a constraint still uses, so anything of
// that kind has to go before the column does.
Status dropColumnIfExists(Conn& c, std::string_view table, std::string_view column) {
  if (!TRY(columnExists(c, table, column))) return core::ok();
  return wrapped(fmt::format("drop {}.{}", table, column),
                 c.execScript(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column)));
}

struct ColumnStep {
  const char* table;
  const char* column;
  const char* definition;
};

// Works in list order and stops at the first failure. Columns added before it remain, and the next
// run finds them present.
Status ensureColumns(Conn& c, std::initializer_list<ColumnStep> steps) {
  for (const auto& s : steps) TRY(ensureColumn(c, s.table, s.column, s.definition));
  return core::ok();
}

// Batches of old layouts carry no call id: each gets the call that was running
// when it was made (the latest started, not yet ended); the rest are orphans.
Status backfillBatchCallIDs(Conn& c) {
  // With no null left there is nothing to assign or delete, so a repeated run ends here.
  if (!TRY(columnHasNullValues(c, "batches", "call_id"))) return core::ok();
  // Times are compared as text, which works while both tables use the same layout with the largest
  // unit first. A null or empty ended_at counts as still running. With call 1 from 10:00 to 10:30
  // and call 2 open since 10:20, a batch of 10:10 goes to call 1, one of 10:25 to call 2 as the
  // later start, and one of 09:50 finds no call. Equal starts go to the higher id.
  TRY(wrapped("backfill batch call_id", c.exec(R"(
    UPDATE batches SET call_id = (
      SELECT c.id FROM calls c
      WHERE c.started_at <= batches.created_at
        AND (c.ended_at IS NULL OR c.ended_at = '' OR c.ended_at >= batches.created_at)
      ORDER BY c.started_at DESC, c.id DESC
      LIMIT 1)
    WHERE call_id IS NULL)")));
  // Must follow the update: before it, this would delete every batch still waiting for its call. A
  // failed update returns early and deletes nothing.
  return wrapped("delete orphan batches", c.exec("DELETE FROM batches WHERE call_id IS NULL"));
}

// Runs fn as one transaction with foreign-key enforcement off. The pragma does
// nothing inside a transaction, so it is switched before BEGIN and back on after
// the end, whatever happened in between.
template <class F>
Status inTxWithoutForeignKeys(Conn& c, std::string_view what, F&& fn) {
  TRY(wrapped(fmt::format("disable foreign keys for {}", what), c.execScript("PRAGMA foreign_keys=OFF")));
  // The work sits in its own lambda so that an early return by TRY leaves only the lambda, and the
  // line that turns enforcement back on still runs.
  auto st = [&]() -> Status {
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through fn.
    TRY(wrapped(fmt::format("begin {}", what), c.execScript("BEGIN IMMEDIATE")));
    auto done = fn();
    // A failed commit replaces the success of fn, so it reaches the rollback below and is what the
    // caller sees.
    if (done) done = wrapped(fmt::format("commit {}", what), c.execScript("COMMIT"));
    // SQLite ends the transaction itself on some errors, such as a full disk, hence the check. The
    // result of the rollback is dropped so that the first error is the one returned.
    if (!done && c.inTransaction()) (void)c.execScript("ROLLBACK");
    return done;
  }();
  (void)c.execScript("PRAGMA foreign_keys=ON");
  return st;
}

// Dropping a table drops its indexes with it, so both functions that replace probes call this
// last, inside their transaction.
Status recreateProbesIndexes(Conn& c) {
  return wrapped("recreate probes indexes",
                 c.execScript("CREATE INDEX IF NOT EXISTS probes_hypothesis_idx ON probes(hypothesis_id);"
                              "CREATE INDEX IF NOT EXISTS probes_status_idx ON probes(call_id, status);"));
}

// Rebuilds probes so that hypothesis_id may be NULL. Foreign keys are off while the
// old table is dropped, so the rows that refer to probes stay as they are and
// resolve to the renamed table afterwards. One transaction: a crash part-way leaves
// the old table as it was, never the probes stranded in the copy.
Status rebuildProbesWithNullableHypothesis(Conn& c) {
  return inTxWithoutForeignKeys(c, "probes rebuild", [&]() -> Status {
    // A leftover copy would make the CREATE fail. It can be discarded because the old probes
    // table, the source of the copy, is still in place when this runs.
    TRY(wrapped("drop stale probes_migrate", c.execScript("DROP TABLE IF EXISTS probes_migrate")));
    // Lists the probes columns that exist at this point of the sequence. A column added to probes
    // earlier in migrateSchema must also go into this table and both lists below, or the rebuild
    // loses its values; columns added after the rebuild need no entry here.
    TRY(wrapped("create probes_migrate", c.execScript(fmt::format(R"(
      CREATE TABLE probes_migrate (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
        hypothesis_id INTEGER REFERENCES hypotheses(id) ON DELETE CASCADE,
        source TEXT NOT NULL DEFAULT 'system',
        text TEXT NOT NULL,
        rationale TEXT NOT NULL DEFAULT '',
        importance REAL NOT NULL DEFAULT 0.5,
        probe_group_id TEXT,
        variant_index INTEGER NOT NULL DEFAULT 0,
        validation_status TEXT NOT NULL DEFAULT 'valid',
        validation_reason TEXT,
        rung_index INTEGER NOT NULL DEFAULT 0,
        parent_probe_id INTEGER,
        status TEXT NOT NULL DEFAULT 'pending',
        asked_in_batch_id TEXT,
        committed_at TEXT,
        committed_in_batch_id TEXT,
        answered_in_batch_id TEXT,
        answered_at TEXT,
        answer_confidence REAL,
        dismissed_reason TEXT,
        created_at {0},
        updated_at {0}
      ))",
                                                                                  kTS))));
    // Target and source are matched by position, so the two lists must keep the same order. Naming
    // the columns makes the copy independent of their order in the old table, which varies with
    // the order in which they were added.
    constexpr const char* kCols =
        "id, call_id, hypothesis_id, source, text, rationale, importance, probe_group_id, variant_index, "
        "validation_status, validation_reason, rung_index, parent_probe_id, status, asked_in_batch_id, "
        "committed_at, committed_in_batch_id, answered_in_batch_id, answered_at, answer_confidence, "
        "dismissed_reason, created_at, updated_at";
    // A null source would break the NOT NULL of the new table and fail the whole copy, so it
    // becomes 'system'. The ids are copied unchanged, which keeps references from other tables
    // valid.
    constexpr const char* kValues =
        "id, call_id, hypothesis_id, COALESCE(source, 'system'), text, rationale, importance, probe_group_id, "
        "variant_index, validation_status, validation_reason, rung_index, parent_probe_id, status, "
        "asked_in_batch_id, committed_at, committed_in_batch_id, answered_in_batch_id, answered_at, "
        "answer_confidence, dismissed_reason, created_at, updated_at";
    TRY(wrapped("copy probes to probes_migrate",
                c.execScript(fmt::format("INSERT INTO probes_migrate ({}) SELECT {} FROM probes", kCols, kValues))));
    // Comes after the copy, as it destroys the originals, and before the rename, which needs the
    // name free.
    TRY(wrapped("drop legacy probes", c.execScript("DROP TABLE probes")));
    TRY(wrapped("rename probes_migrate", c.execScript("ALTER TABLE probes_migrate RENAME TO probes")));
    return recreateProbesIndexes(c);
  });
}

// Builds that ran the rebuild as separate statements could stop between dropping
// probes and renaming the copy: every probe is then in probes_migrate, and the
// schema script has since created an empty probes table. An old probes table still
// in place means the copy never finished and the rebuild simply runs again; a
// probes table that already holds rows is left alone with the copy beside it.
Status recoverInterruptedProbesRebuild(Conn& c) {
  auto stranded =
      c.queryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'probes_migrate'");
  if (!stranded) return core::fail(core::wrap("look for stranded probes_migrate", stranded.error()));
  // The order matters: the column is inspected only if a copy exists. A NOT NULL hypothesis_id
  // marks the old table, which upgradeProbesForCustomQuestions rebuilds later in the same run.
  if (*stranded == 0 || TRY(columnIsNotNull(c, "probes", "hypothesis_id"))) return core::ok();
  auto rows = c.queryValue<int64_t>("SELECT COUNT(*) FROM probes");
  if (!rows) return core::fail(core::wrap("count probes", rows.error()));
  if (*rows > 0) return core::ok();
  // Drop and rename succeed or fail together. If probes is empty and probes_migrate holds 40 rows,
  // those 40 are in probes afterwards, and later steps add the columns the copy lacks.
  return inTxWithoutForeignKeys(c, "probes recovery", [&]() -> Status {
    TRY(wrapped("drop empty probes", c.execScript("DROP TABLE probes")));
    TRY(wrapped("restore probes_migrate", c.execScript("ALTER TABLE probes_migrate RENAME TO probes")));
    return recreateProbesIndexes(c);
  });
}

Status upgradeProbesForCustomQuestions(Conn& c) {
  // source must exist before the rebuild, whose SELECT reads it.
  TRY(ensureColumns(c, {{"probes", "source", "TEXT NOT NULL DEFAULT 'system'"},
                        {"calls", "paused_system_probe_id", "INTEGER REFERENCES probes(id)"}}));
  // The rebuilt column is nullable, so this holds at most once per database and later runs skip
  // the copy.
  if (TRY(columnIsNotNull(c, "probes", "hypothesis_id"))) TRY(rebuildProbesWithNullableHypothesis(c));
  // Created after the rebuild, which would otherwise drop this index along with the old table.
  return wrapped("create probes_call_status_source_idx",
                 c.execScript("CREATE INDEX IF NOT EXISTS probes_call_status_source_idx ON probes(call_id, status, source)"));
}

Status upgradeCloudProjection(Conn& c) {
  TRY(ensureColumns(c, {{"research_batches", "core_folder_id", "TEXT"},
                        {"research_batches", "core_description", "TEXT"},
                        {"research_batches", "core_created_at", "TEXT"},
                        {"research_batches", "core_updated_at", "TEXT"},
                        {"research_batches", "deleted_at", "TEXT"},
                        {"research_batches", "sync_state", "TEXT NOT NULL DEFAULT 'unsynced'"},
                        {"research_batches", "sync_error", "TEXT"},
                        {"research_batches", "question_pack_json", "TEXT NOT NULL DEFAULT '[]'"},
                        {"research_batches", "question_pack_version", "INTEGER NOT NULL DEFAULT 0"},
                        {"calls", "live_source_id", "TEXT"},
                        {"calls", "core_interview_id", "TEXT"},
                        {"calls", "core_web_url", "TEXT"},
                        {"calls", "sync_state", "TEXT NOT NULL DEFAULT 'unsynced'"},
                        {"calls", "sync_error", "TEXT"},
                        {"calls", "call_questions_json", "TEXT NOT NULL DEFAULT '[]'"}}));
  // The unique indexes come after the columns they cover, as ADD COLUMN cannot declare a column
  // UNIQUE. Their WHERE clauses leave out null and empty ids, so any number of rows without an id
  // can coexist, while two rows with the same real id make the creation fail. core_sync_state is
  // held to one row by its CHECK, and INSERT OR IGNORE keeps that row's progress on later runs.
  return wrapped("create core live-sync indexes", c.execScript(fmt::format(R"(
    CREATE UNIQUE INDEX IF NOT EXISTS research_batches_core_folder_id_idx ON research_batches(core_folder_id)
      WHERE core_folder_id IS NOT NULL AND core_folder_id <> '';
    CREATE UNIQUE INDEX IF NOT EXISTS calls_live_source_id_idx ON calls(live_source_id)
      WHERE live_source_id IS NOT NULL AND live_source_id <> '';
    CREATE UNIQUE INDEX IF NOT EXISTS calls_core_interview_id_idx ON calls(core_interview_id)
      WHERE core_interview_id IS NOT NULL AND core_interview_id <> '';
    CREATE TABLE IF NOT EXISTS core_sync_state (
      id INTEGER PRIMARY KEY CHECK (id = 1),
      status TEXT NOT NULL DEFAULT 'idle',
      last_success_at TEXT,
      last_attempt_at TEXT,
      interview_offset INTEGER NOT NULL DEFAULT 0,
      interview_total INTEGER NOT NULL DEFAULT 0,
      last_error TEXT,
      updated_at {}
    );
    INSERT OR IGNORE INTO core_sync_state (id) VALUES (1);)",
                                                                           kTS)));
}

}  // namespace

Status migrateSchema(Conn& c) {
  // Runs first so that the steps below add their columns to the restored probes table and not to
  // the empty one it replaces.
  TRY(recoverInterruptedProbesRebuild(c));
  // A definition is passed to the formatter as an argument, not as the pattern, so the '{}'
  // default needs no doubled braces here.
  TRY(ensureColumns(c, {{"research_batches", "interview_goal", "INTEGER NOT NULL DEFAULT 0"},
                        {"research_batches", "guide_json", "TEXT NOT NULL DEFAULT ''"},
                        {"calls", "guide_json", "TEXT NOT NULL DEFAULT ''"},
                        {"calls", "guide_block_index", "INTEGER NOT NULL DEFAULT 0"},
                        {"calls", "guide_question_index", "INTEGER NOT NULL DEFAULT -1"},
                        {"calls", "profile_json", "TEXT NOT NULL DEFAULT '{}'"},
                        {"calls", "research_batch_id", "INTEGER REFERENCES research_batches(id) ON DELETE SET NULL"},
                        {"calls", "recording_only", "INTEGER NOT NULL DEFAULT 0"},
                        {"hypotheses", "batch_hypothesis_id",
                         "INTEGER REFERENCES batch_hypotheses(id) ON DELETE SET NULL"}}));
  for (const char* retired : {"tree_json", "tree_version", "summary", "background_summary", "window_batch_ids"})
    TRY(dropColumnIfExists(c, "calls", retired));
  // IF NOT EXISTS covers only the index name; the indexed columns must have been added by the
  // steps above.
  TRY(wrapped("create migration indexes",
              c.execScript("CREATE INDEX IF NOT EXISTS calls_research_batch_idx ON calls(research_batch_id);"
                           "CREATE INDEX IF NOT EXISTS hypotheses_batch_hypothesis_idx ON hypotheses(batch_hypothesis_id);")));
  TRY(ensureColumns(c, {{"hypotheses", "priority", "INTEGER NOT NULL DEFAULT 5"},
                        {"batch_hypotheses", "priority", "INTEGER NOT NULL DEFAULT 5"},
                        {"probes", "importance", "REAL NOT NULL DEFAULT 0.5"}}));
  TRY(wrapped("drop legacy probes_one_pending_per_call index",
              c.execScript("DROP INDEX IF EXISTS probes_one_pending_per_call")));
  TRY(ensureColumns(c, {{"calls", "respondent_speaker_id", "TEXT"},
                        {"calls", "speaker_status", "TEXT NOT NULL DEFAULT 'unconfirmed'"},
                        {"batches", "speaker_id", "TEXT"},
                        {"batches", "speaker_role", "TEXT NOT NULL DEFAULT 'unknown'"},
                        {"batches", "speaker_confidence", "REAL"},
                        {"batches", "speaker_source", "TEXT"},
                        {"probes", "probe_group_id", "TEXT"},
                        {"probes", "variant_index", "INTEGER NOT NULL DEFAULT 0"},
                        {"probes", "validation_status", "TEXT NOT NULL DEFAULT 'valid'"},
                        {"probes", "validation_reason", "TEXT"},
                        {"calls", "probe_regenerate_hypothesis_id", "INTEGER"}}));
  // The primary key allows one display name per label within a call, and deleting the call deletes
  // its names.
  TRY(wrapped("create speaker_names table", c.execScript(fmt::format(R"(
    CREATE TABLE IF NOT EXISTS speaker_names (
      call_id INTEGER NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
      speaker_label TEXT NOT NULL,
      display_name TEXT NOT NULL,
      updated_at {},
      PRIMARY KEY (call_id, speaker_label)
    ))",
                                                                         kTS))));
  // Added as nullable because old rows have no value yet; the backfill on the next line relies on
  // those nulls to find them.
  TRY(ensureColumn(c, "batches", "call_id", "INTEGER REFERENCES calls(id) ON DELETE CASCADE"));
  TRY(backfillBatchCallIDs(c));
  TRY(ensureColumns(c, {{"calls", "audio_path", "TEXT"}, {"calls", "transcript_finalized_at", "TEXT"}}));
  TRY(wrapped("create batches_call_created_idx",
              c.execScript("CREATE INDEX IF NOT EXISTS batches_call_created_idx ON batches(call_id, created_at, id)")));
  // The probes columns here and in the groups above must precede the rebuild, whose SELECT names
  // them and would fail on a missing one.
  TRY(ensureColumns(c, {{"hypothesis_evidence", "saved", "INTEGER NOT NULL DEFAULT 0"},
                        {"probes", "rung_index", "INTEGER NOT NULL DEFAULT 0"},
                        {"probes", "parent_probe_id", "INTEGER REFERENCES probes(id)"},
                        {"probes", "committed_at", "TEXT"},
                        {"probes", "committed_in_batch_id", "TEXT"},
                        {"calls", "session_summary", "TEXT NOT NULL DEFAULT ''"},
                        {"calls", "choice_slate_json", "TEXT"},
                        {"calls", "choice_slate_batch_id", "TEXT"},
                        {"calls", "selected_hypothesis_id", "INTEGER"}}));
  TRY(upgradeProbesForCustomQuestions(c));
  // The probes columns of this group must stay after the rebuild: its copy does not carry them, so
  // values already stored in them would be lost with the old table.
  TRY(ensureColumns(c, {{"probes", "last_scored_batch_id", "TEXT"},
                        {"probes", "scoring_rounds", "INTEGER NOT NULL DEFAULT 0"},
                        {"probes", "manual_answer_at", "TEXT"},
                        {"probes", "answered_via", "TEXT"},
                        {"calls", "stt_language", "TEXT NOT NULL DEFAULT 'en'"},
                        {"calls", "fast_forward_count", "INTEGER NOT NULL DEFAULT 0"},
                        {"calls", "worker_alive_at", "TEXT"},
                        {"app_settings", "analytics_subject_id", "TEXT"},
                        {"app_settings", "experiment_assignments_json", "TEXT NOT NULL DEFAULT '{}'"},
                        {"app_settings", "stt_manual_baseline_json", "TEXT"},
                        {"app_settings", "stt_last_auto_tune_json", "TEXT"},
                        // Rows that exist when the column appears belong to the old developer target.
                        {"app_settings", "velmora_target", "TEXT NOT NULL DEFAULT 'dev'"},
                        {"app_settings", "export_dir", "TEXT"},
                        {"app_settings", "reduce_echo", "INTEGER"}}));
  // This text is a format pattern, so '{{}}' yields the default '{}' while the single pair after
  // time takes kTS. call_id has no REFERENCES clause, so events outlive the deletion of their
  // call.
  TRY(wrapped("create ui_events table", c.execScript(fmt::format(R"(
    CREATE TABLE IF NOT EXISTS ui_events (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      time {},
      event TEXT NOT NULL,
      subject_id TEXT NOT NULL,
      call_id INTEGER,
      session_id INTEGER,
      research_batch_id INTEGER,
      props_json TEXT NOT NULL DEFAULT '{{}}',
      experiments_json TEXT NOT NULL DEFAULT '{{}}'
    );
    CREATE INDEX IF NOT EXISTS ui_events_call_time_idx ON ui_events(call_id, time);
    CREATE INDEX IF NOT EXISTS ui_events_subject_time_idx ON ui_events(subject_id, time);
    CREATE INDEX IF NOT EXISTS ui_events_event_idx ON ui_events(event, time);)",
                                                                     kTS))));
  return upgradeCloudProjection(c);
}

}  // namespace storage
