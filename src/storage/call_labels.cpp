// What the researcher calls an interview and how long its recording is: the name they
// give it, and the recorded length kept when the call ends.
#include <algorithm>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

Status SQLiteStore::RenameCall(const Context& ctx, int64_t callID, std::string_view name) {
  auto trimmed = core::trim(name);
  if (callID <= 0) return core::fail("call id is required");
  if (trimmed.empty()) return core::fail("a name is required");
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto changed = c.exec("UPDATE calls SET name = ?, updated_at = ? WHERE id = ?", trimmed, now(), callID);
    if (!changed) return core::fail(core::wrap("rename call", changed.error()));
    if (*changed == 0) return core::failf("call {} not found", callID);
    return core::ok();
  });
}

Status SQLiteStore::SetCallRecordedMs(const Context& ctx, int64_t callID, int64_t recordedMs) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto saved = c.exec(
        "INSERT INTO call_recorded_time (call_id, recorded_ms) VALUES (?, ?) "
        "ON CONFLICT(call_id) DO UPDATE SET recorded_ms = excluded.recorded_ms",
        callID, std::max<int64_t>(0, recordedMs));
    if (!saved) return core::fail(core::wrap("save recorded time", saved.error()));
    return core::ok();
  });
}

}  // namespace storage
