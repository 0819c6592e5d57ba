// The settings row (app_settings, id 1): the user's audio and speech-to-text
// settings, the auto-tuner's record, the analytics subject id and experiment
// assignments; and the append-only ui_events table.
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Blank JSON documents are stored as NULL.
std::optional<std::string> nullIfBlank(const std::string& s) {
  // Trimming serves the test alone: text made of nothing but spaces becomes NULL, while other text
  // is stored with its surrounding spaces intact.
  if (core::trimView(s).empty()) return std::nullopt;
  return s;
}

// Keeps a missing link out of the event row: 0 and -1 are bound as NULL, 7 as 7.
std::optional<int64_t> nullIfNotPositive(int64_t id) { return id > 0 ? std::optional<int64_t>(id) : std::nullopt; }

// The row with its defaults, so the analytics columns have somewhere to live.
Status ensureBareRow(sqlite::Conn& c) {
  // OR IGNORE leaves an existing row 1 as it is, so this can run before each read or update. The
  // step matters because an UPDATE with WHERE id = 1 on an empty table changes nothing and still
  // succeeds.
  return wrapped("ensure app_settings row",
                 c.exec("INSERT OR IGNORE INTO app_settings (id, experiment_assignments_json) VALUES (1, '{}')"));
}

// Rows of the subject's exposures to one experiment (parameters: subject, experiment).
// A row whose props are not JSON counts as no exposure instead of failing every check.
constexpr std::string_view kExposuresOf =
    "FROM ui_events WHERE subject_id = ? AND event = 'experiment.exposure' "
    "AND CASE WHEN json_valid(props_json) THEN json_extract(props_json, '$.experiment') END = ?";

}  // namespace

// A missing row is not an error: the caller gets default settings and false. The flag says that
// row 1 exists, which also holds for a row made by ensureBareRow with nothing but its defaults.
Result<std::pair<AppSettings, bool>> SQLiteStore::GetAppSettings(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::pair<AppSettings, bool>> {
    std::pair<AppSettings, bool> out{};
    auto st = c.query(R"(
        SELECT audio_source, mic_source, stt_model, max_speakers, stt_eot_confidence, stt_min_turn_silence_ms,
               stt_max_turn_silence_ms, stt_manual_baseline_json, stt_last_auto_tune_json, velmora_target, updated_at,
               export_dir, reduce_echo
        FROM app_settings WHERE id = 1)",
                      [&](const sqlite::Stmt& s) {
                        // The indexes follow the SELECT list, and the initialisers follow the
                        // member order of AppSettings, so a new column must take the same place in
                        // all three. text() turns NULL into an empty string, which is how blank
                        // documents stored as NULL come back. Column 12 keeps its third state:
                        // NULL gives no value, 0 gives false, 1 gives true.
                        out.first = AppSettings{s.text(0), s.text(1),  s.text(2), s.int64(3), s.real(4), s.int64(5),
                                                s.int64(6), s.text(7), s.text(8), s.text(9), s.text(10), s.text(11),
                                                s.isNull(12) ? std::nullopt : std::optional<bool>(s.int64(12) != 0)};
                        out.second = true;
                      });
    if (!st) return core::fail(core::wrap("read app settings", st.error()));
    return out;
  });
}

// Replaces all the user's settings at once, so the caller must pass a complete AppSettings and not
// just the changed fields. The analytics id and the experiment assignments are absent from the
// statement, so an existing row keeps them. UpdatedAt in s is ignored in favour of now().
Status SQLiteStore::UpsertAppSettings(const Context& ctx, const AppSettings& s) {
  // An empty target means the developer build's cloud, not the column's default.
  auto target = core::trimView(s.VelmoraTarget).empty() ? std::string("dev") : s.VelmoraTarget;
  return withConn(ctx, [&](sqlite::Conn& c) {
    // The thirteen values bind by position, in the order of the column list after id. In the
    // update branch, excluded stands for the row the INSERT proposed, so no value has to be bound
    // twice.
    return wrapped("upsert app settings", c.exec(R"(
        INSERT INTO app_settings (id, audio_source, mic_source, stt_model, max_speakers, stt_eot_confidence,
          stt_min_turn_silence_ms, stt_max_turn_silence_ms, stt_manual_baseline_json, stt_last_auto_tune_json,
          velmora_target, updated_at, export_dir, reduce_echo)
        VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
        ON CONFLICT(id) DO UPDATE SET audio_source = excluded.audio_source, mic_source = excluded.mic_source,
          stt_model = excluded.stt_model, max_speakers = excluded.max_speakers,
          stt_eot_confidence = excluded.stt_eot_confidence,
          stt_min_turn_silence_ms = excluded.stt_min_turn_silence_ms,
          stt_max_turn_silence_ms = excluded.stt_max_turn_silence_ms,
          stt_manual_baseline_json = excluded.stt_manual_baseline_json,
          stt_last_auto_tune_json = excluded.stt_last_auto_tune_json,
          velmora_target = excluded.velmora_target, updated_at = excluded.updated_at,
          export_dir = excluded.export_dir, reduce_echo = excluded.reduce_echo)",
                                                 s.AudioSource, s.MicSource, s.STTModel, s.MaxSpeakers,
                                                 s.EOTConfidence, s.MinTurnSilenceMs, s.MaxTurnSilenceMs,
                                                 nullIfBlank(s.STTManualBaselineJSON),
                                                 nullIfBlank(s.STTLastAutoTuneJSON), target, now(),
                                                 nullIfBlank(s.ExportDir), s.ReduceEcho));
  });
}

// Fills in s when row 1 is missing; an existing row stays untouched even if its values differ. A
// failed read is returned as an error and not taken for a missing row, which would lead to
// overwriting saved settings.
Status SQLiteStore::EnsureAppSettingsRow(const Context& ctx, const AppSettings& s) {
  auto current = TRY(GetAppSettings(ctx));
  if (current.second) return core::ok();
  return UpsertAppSettings(ctx, s);
}

// Writes the four tuned values and the record, and ignores the other fields of s, so the devices,
// the model and the manual baseline survive a tuning run. The row must exist beforehand, since an
// UPDATE that matches no row is not an error in SQLite.
Status SQLiteStore::ApplySTTAutoTune(const Context& ctx, const AppSettings& s, std::string_view record) {
  return withConn(ctx, [&](sqlite::Conn& c) {
    return wrapped("apply stt auto-tune",
                   c.exec("UPDATE app_settings SET max_speakers = ?, stt_eot_confidence = ?, "
                          "stt_min_turn_silence_ms = ?, stt_max_turn_silence_ms = ?, stt_last_auto_tune_json = ?, "
                          "updated_at = ? WHERE id = 1",
                          s.MaxSpeakers, s.EOTConfidence, s.MinTurnSilenceMs, s.MaxTurnSilenceMs, record, now()));
  });
}

// The flag is false when the id is NULL or empty. Although it is a getter, it may write: the bare
// row is created first so that the query has a row to read.
Result<std::pair<std::string, bool>> SQLiteStore::GetAnalyticsSubjectID(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::pair<std::string, bool>> {
    TRY(ensureBareRow(c));
    auto id = c.queryValue<std::string>("SELECT COALESCE(analytics_subject_id, '') FROM app_settings WHERE id = 1");
    if (!id) return core::fail(core::wrap("read analytics_subject_id", id.error()));
    // Worked out before the move below, after which the string's content can no longer be relied
    // on.
    bool found = !id->empty();
    return std::pair{std::move(*id), found};
  });
}

// Overwrites whatever id is stored. ClaimAnalyticsSubjectID is the variant that respects an
// earlier one.
Status SQLiteStore::SetAnalyticsSubjectID(const Context& ctx, std::string_view id) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    TRY(ensureBareRow(c));
    return wrapped("set analytics_subject_id",
                   c.exec("UPDATE app_settings SET analytics_subject_id = ? WHERE id = 1", id));
  });
}

// NULL and empty text both come back as an empty JSON object, so callers have no blank case to
// handle.
Result<std::string> SQLiteStore::GetExperimentAssignmentsJSON(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    TRY(ensureBareRow(c));
    auto v = c.queryValue<std::string>(
        "SELECT COALESCE(experiment_assignments_json, '') FROM app_settings WHERE id = 1");
    if (!v) return core::fail(core::wrap("read experiment_assignments_json", v.error()));
    return v->empty() ? std::string("{}") : std::move(*v);
  });
}

// Replaces the whole document without looking at the stored one. A change that depends on the
// current content belongs in UpdateExperimentAssignmentsJSON, which reads and writes inside one
// transaction.
Status SQLiteStore::SetExperimentAssignmentsJSON(const Context& ctx, std::string_view json) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    TRY(ensureBareRow(c));
    return wrapped("set experiment_assignments_json",
                   c.exec("UPDATE app_settings SET experiment_assignments_json = ? WHERE id = 1",
                          json.empty() ? std::string_view("{}") : json));
  });
}

// Adds a row on each successful call, with no check for duplicates; InsertUIExposureEventOnce has
// that check. The time is taken here and not from the event.
Status SQLiteStore::InsertUIEvent(const Context& ctx, const UIEventInsert& e) {
  return withConn(ctx, [&](sqlite::Conn& c) {
    return wrapped("insert ui_event",
                   c.exec("INSERT INTO ui_events (time, event, subject_id, call_id, session_id, research_batch_id, "
                          "props_json, experiments_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          now(), e.Event, e.SubjectID, nullIfNotPositive(e.CallID), nullIfNotPositive(e.SessionID),
                          nullIfNotPositive(e.ResearchBatchID), e.PropsJSON, e.ExperimentsJSON));
  });
}

Result<bool> SQLiteStore::HasUIExposureEvent(const Context& ctx, std::string_view subjectID,
                                             std::string_view experiment) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<bool> {
    // kExposuresOf begins at FROM, so each user puts its own SELECT in front. COUNT(*) yields a
    // row even when nothing matches, so no exposure reads as 0 and not as a missing row.
    auto n = c.queryValue<int64_t>("SELECT COUNT(*) " + std::string(kExposuresOf), subjectID, experiment);
    if (!n) return core::fail(core::wrap("count experiment exposure", n.error()));
    return *n > 0;
  });
}

Result<std::string> SQLiteStore::ClaimAnalyticsSubjectID(const Context& ctx, std::string_view candidate) {
  // One upsert: whichever writer comes first sets the id, later ones leave it alone.
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    // Covers three cases: no row inserts the candidate, a row with a NULL or empty id takes it,
    // and a row with an id fails the WHERE and stays as it is. If "a" is claimed first and "b"
    // later, the id remains "a".
    auto claimed = c.exec(R"(
        INSERT INTO app_settings (id, experiment_assignments_json, analytics_subject_id) VALUES (1, '{}', ?)
        ON CONFLICT(id) DO UPDATE SET analytics_subject_id = excluded.analytics_subject_id
        WHERE COALESCE(app_settings.analytics_subject_id, '') = '')",
                          candidate);
    if (!claimed) return core::fail(core::wrap("set analytics_subject_id", claimed.error()));
    // The upsert succeeds whether or not the candidate won, so the stored id is read back. Callers
    // must go on with the returned id, not with their candidate.
    auto id = c.queryValue<std::string>("SELECT COALESCE(analytics_subject_id, '') FROM app_settings WHERE id = 1");
    if (!id) return core::fail(core::wrap("read analytics_subject_id", id.error()));
    return std::move(*id);
  });
}

// The update callback gets the current document and returns the new one, or no value when nothing
// needs changing. It can run twice in one call, so it must work from the text it is given and
// tolerate being repeated.
Status SQLiteStore::UpdateExperimentAssignmentsJSON(const Context& ctx, const AssignmentsUpdate& update) {
  // Most events find every assignment in place: only a change takes the write lock.
  auto stored = TRY(GetExperimentAssignmentsJSON(ctx));
  // Just the presence of a result counts here. Its text is dropped, because another writer may
  // change the document before the transaction starts.
  if (!TRY(update(stored))) return core::ok();
  return inTx(ctx, "set experiment_assignments_json", "set experiment_assignments_json", [&](sqlite::Conn& c) -> Status {
    // Reads again inside the transaction, so that the new text builds on the latest document. The
    // row exists by now, since the first read created it if needed.
    auto current = c.queryValue<std::string>(
        "SELECT COALESCE(NULLIF(experiment_assignments_json, ''), '{}') FROM app_settings WHERE id = 1");
    if (!current) return core::fail(core::wrap("read experiment_assignments_json", current.error()));
    auto changed = TRY(update(*current));
    // Another writer may have made the same change since the first read, which leaves nothing to
    // write.
    if (!changed) return core::ok();
    return wrapped("set experiment_assignments_json",
                   c.exec("UPDATE app_settings SET experiment_assignments_json = ? WHERE id = 1", *changed));
  });
}

// Returns true if this call added the row and false if the subject already had an exposure to the
// experiment. The check looks for the event name experiment.exposure and for the experiment inside
// the props, so e must carry both for a later call to find this row.
Result<bool> SQLiteStore::InsertUIExposureEventOnce(const Context& ctx, const UIEventInsert& e,
                                                   std::string_view experiment) {
  // A writing statement holds the write lock from its start, so the check and the
  // insert see the same table even against other connections.
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<bool> {
    // The first eight parameters fill the SELECT list. The last two, the subject and the
    // experiment, belong to kExposuresOf and must stay last and in that order.
    auto n = c.exec("INSERT INTO ui_events (time, event, subject_id, call_id, session_id, research_batch_id, "
                    "props_json, experiments_json) SELECT ?, ?, ?, ?, ?, ?, ?, ? "
                    "WHERE NOT EXISTS (SELECT 1 " + std::string(kExposuresOf) + ")",
                    now(), e.Event, e.SubjectID, nullIfNotPositive(e.CallID), nullIfNotPositive(e.SessionID),
                    nullIfNotPositive(e.ResearchBatchID), e.PropsJSON, e.ExperimentsJSON, e.SubjectID, experiment);
    if (!n) return core::fail(core::wrap("insert ui_event", n.error()));
    return *n > 0;
  });
}

}  // namespace storage
