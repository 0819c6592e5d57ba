// A call's pauses: opened when the researcher goes off the record, closed on resume.
#include "storage/call_pauses.hpp"

#include <nlohmann/json.hpp>

#include "storage/store.hpp"

namespace storage {

void to_json(core::Json& j, const CallPause& p) {
  j = {{"id", p.ID}, {"callId", p.CallID}, {"offsetMs", p.OffsetMs}, {"pausedAt", p.PausedAt}};
  // The key is left out while there is no resume time, so a reader of the JSON tests for its
  // presence and not for an empty string.
  if (!p.ResumedAt.empty()) j["resumedAt"] = p.ResumedAt;
}

Status SQLiteStore::BeginCallPause(const Context& ctx, int64_t callID, int64_t offsetMs) {
  // Refused before a connection is used, so a negative offset leaves no row behind.
  if (offsetMs < 0) return core::fail("begin pause: the offset must not be negative");
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto added = c.exec("INSERT INTO call_pauses (call_id, offset_ms, paused_at) VALUES (?, ?, ?)", callID, offsetMs,
                        now());
    if (!added) return core::fail(core::wrap("begin pause", added.error()));
    return core::ok();
  });
}

// Finds the pause by its missing resume time, so no pause id is needed and pauses already closed
// keep their times. When nothing is open, no row changes and the call still succeeds.
Status SQLiteStore::EndCallPause(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto ended = c.exec("UPDATE call_pauses SET resumed_at = ? WHERE call_id = ? AND resumed_at IS NULL", now(), callID);
    if (!ended) return core::fail(core::wrap("end pause", ended.error()));
    return core::ok();
  });
}

Result<std::vector<CallPause>> SQLiteStore::ListCallPauses(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<CallPause>> {
    std::vector<CallPause> out;
    // An open pause has NULL in resumed_at, which is read as an empty string and so stays out of
    // the JSON. Pauses at the same offset are listed by id.
    auto st = c.query(
        "SELECT id, call_id, offset_ms, paused_at, COALESCE(resumed_at, '') FROM call_pauses "
        "WHERE call_id = ? ORDER BY offset_ms, id",
        [&](const sqlite::Stmt& s) { out.push_back({s.int64(0), s.int64(1), s.int64(2), s.text(3), s.text(4)}); },
        callID);
    if (!st) return core::fail(core::wrap("list pauses", st.error()));
    return out;
  });
}

}  // namespace storage
