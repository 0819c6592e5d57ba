// Marks and notes of a call, each a plain row of its own table.
#include "storage/call_marks.hpp"

#include <nlohmann/json.hpp>

#include "storage/store.hpp"

namespace storage {

void to_json(core::Json& j, const CallMark& m) {
  j = {{"id", m.ID}, {"callId", m.CallID}, {"offsetMs", m.OffsetMs}, {"note", m.Note}, {"createdAt", m.CreatedAt}};
}

namespace {

// The order of the columns is the one markFrom reads by index, and the trailing space lets callers
// append their WHERE clause directly.
constexpr const char* kMarkColumns = "SELECT id, call_id, offset_ms, note, created_at FROM call_marks ";

CallMark markFrom(const sqlite::Stmt& s) { return {s.int64(0), s.int64(1), s.int64(2), s.text(3), s.text(4)}; }

// Adding and updating both answer through this lookup, so the caller gets the mark as it is
// stored. A missing row becomes an error here.
Result<CallMark> markByID(sqlite::Conn& c, int64_t id) {
  std::optional<CallMark> found;
  TRY(c.query(std::string(kMarkColumns) + "WHERE id = ?", [&](const sqlite::Stmt& s) { found = markFrom(s); }, id));
  if (!found) return core::failf("mark {} not found", id);
  return *found;
}

}  // namespace

Result<CallMark> SQLiteStore::AddCallMark(const Context& ctx, int64_t callID, int64_t offsetMs, std::string_view note) {
  if (offsetMs < 0) return core::fail("add mark: the offset must not be negative");
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<CallMark> {
    auto added = c.exec("INSERT INTO call_marks (call_id, offset_ms, note, created_at) VALUES (?, ?, ?, ?)", callID,
                        offsetMs, note, now());
    if (!added) return core::fail(core::wrap("add mark", added.error()));
    // The row id belongs to this connection's latest insert, so it has to be read before anything
    // else is inserted on it.
    return markByID(c, c.lastInsertRowID());
  });
}

// Marks come in the order of the recording, and marks at the same offset by id. Offsets 5000 (id
// 7), 5000 (id 9) and 2000 (id 12) are listed as 12, 7, 9.
Result<std::vector<CallMark>> SQLiteStore::ListCallMarks(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<CallMark>> {
    std::vector<CallMark> out;
    auto st = c.query(std::string(kMarkColumns) + "WHERE call_id = ? ORDER BY offset_ms, id",
                      [&](const sqlite::Stmt& s) { out.push_back(markFrom(s)); }, callID);
    if (!st) return core::fail(core::wrap("list marks", st.error()));
    return out;
  });
}

Result<CallMark> SQLiteStore::UpdateCallMark(const Context& ctx, int64_t id, std::string_view note) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<CallMark> {
    auto changed = c.exec("UPDATE call_marks SET note = ? WHERE id = ?", note, id);
    if (!changed) return core::fail(core::wrap("update mark", changed.error()));
    // The update does not look at the number of changed rows: for an unknown id it changes none,
    // and this lookup then reports the mark as not found.
    return markByID(c, id);
  });
}

Status SQLiteStore::DeleteCallMark(const Context& ctx, int64_t id) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto gone = c.exec("DELETE FROM call_marks WHERE id = ?", id);
    if (!gone) return core::fail(core::wrap("delete mark", gone.error()));
    // Nothing is read back after a delete, so the row count is what tells an unknown id from a
    // deleted mark.
    if (*gone == 0) return core::failf("mark {} not found", id);
    return core::ok();
  });
}

// A call without a notes row gives an empty string, the same as one whose notes were saved empty.
Result<std::string> SQLiteStore::GetCallNotes(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    std::string text;
    auto st = c.query("SELECT text FROM call_notes WHERE call_id = ?", [&](const sqlite::Stmt& s) { text = s.text(0); },
                      callID);
    if (!st) return core::fail(core::wrap("read call notes", st.error()));
    return text;
  });
}

// Keeps one row per call: the first save inserts it and later ones replace its text and time. The
// conflict clause needs call_id to be unique in the table. Saving empty text keeps the row.
Status SQLiteStore::SaveCallNotes(const Context& ctx, int64_t callID, std::string_view text) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto saved = c.exec(
        "INSERT INTO call_notes (call_id, text, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(call_id) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at",
        callID, text, now());
    if (!saved) return core::fail(core::wrap("save call notes", saved.error()));
    return core::ok();
  });
}

}  // namespace storage
