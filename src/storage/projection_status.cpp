// The pull's progress row (core_sync_state, always row 1): written by each
// applied page and each attempt, read with "ok" turning "stale" once the last
// success is older than the stale limit.
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Also replaces a limit of zero or less passed to GetLiveSyncStatusAt.
constexpr auto kDefaultStaleAfter = std::chrono::seconds(90);

// Creates row 1 if it is missing and leaves an existing one untouched. The updates below address
// id 1 and would change nothing without it.
Status ensureCoreSyncState(sqlite::Conn& c) {
  return wrapped("ensure core sync state", c.exec("INSERT OR IGNORE INTO core_sync_state (id) VALUES (1)"));
}

}  // namespace

// Works on the caller's connection, so ApplyLiveSyncPage commits the progress together with the
// page.
Status writeLiveSyncProgressTx(sqlite::Conn& c, const LiveSyncProgress& p, std::string_view now) {
  TRY(ensureCoreSyncState(c));
  // last_success_at moves only when success is set; the pages in between keep the earlier time. A
  // blank error clears the stored one.
  return wrapped("write live-sync progress",
                 c.exec("UPDATE core_sync_state SET status = ?, last_attempt_at = ?, "
                        "last_success_at = CASE WHEN ? THEN ? ELSE last_success_at END, interview_offset = ?, "
                        "interview_total = ?, last_error = ?, updated_at = ? WHERE id = 1",
                        p.status, now, p.success, now, p.offset, p.total, trimmedOrNull(p.lastError), now));
}

// Leaves the offsets and the last success time alone, so a failed attempt does not hide how far
// the pull got or when it last succeeded.
Status SQLiteStore::MarkLiveSyncAttempt(const Context& ctx, std::string_view status, std::string_view lastError) {
  return retrySQLiteBusy(
      ctx,
      [&] {
        return withConn(ctx, [&](sqlite::Conn& c) -> Status {
          TRY(ensureCoreSyncState(c));
          auto now = this->now();
          TRY(c.exec("UPDATE core_sync_state SET status = ?, last_attempt_at = ?, last_error = ?, updated_at = ? "
                     "WHERE id = 1",
                     status, now, trimmedOrNull(lastError), now));
          return core::ok();
        });
      },
      clock());
}

Result<LiveSyncStatus> SQLiteStore::GetLiveSyncStatus(const Context& ctx) {
  return GetLiveSyncStatusAt(ctx, clock().now(), kDefaultStaleAfter);
}

Result<LiveSyncStatus> SQLiteStore::GetLiveSyncStatusAt(const Context& ctx, core::WallClock::time_point now,
                                                        core::Duration staleAfter) {
  if (staleAfter <= core::Duration::zero()) staleAfter = kDefaultStaleAfter;
  auto row = withConn(ctx, [&](sqlite::Conn& c) -> Result<LiveSyncStatus> {
    // Lets the very first read find a row, at the price that this read may write.
    TRY(ensureCoreSyncState(c));
    LiveSyncStatus s;
    auto st = c.query(
        "SELECT COALESCE(status, ''), COALESCE(last_success_at, ''), COALESCE(last_attempt_at, ''), "
        "COALESCE(interview_offset, 0), COALESCE(interview_total, 0), COALESCE(last_error, '') "
        "FROM core_sync_state WHERE id = 1",
        [&](const sqlite::Stmt& r) {
          s = LiveSyncStatus{r.text(0), r.text(1), r.text(2), r.int64(3), r.int64(4), r.text(5)};
        });
    if (!st) return core::fail(core::wrap("read core sync state", st.error()));
    return s;
  });
  if (!row) return row;
  // Only "ok" can turn stale; "syncing" or "error" is passed on unchanged. The change is made to
  // the returned copy, not to the stored row.
  if (row->Status == "ok" && !row->LastSuccessAt.empty()) {
    auto success = parseUTCTimestamp(row->LastSuccessAt);
    // The limit itself still counts as fresh: with 90 seconds, an age of 90 stays "ok" and 91 is
    // "stale". A time that cannot be parsed leaves "ok" standing.
    if (success && now - *success > staleAfter) row->Status = "stale";
  }
  return row;
}

}  // namespace storage
