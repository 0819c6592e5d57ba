/*
 * Copies the cloud's live-sync snapshot into the local store. Run repeats Pull on a timer; Pull
 * opens the store, marks it "syncing", checks that the account is connected and hands over to
 * pullPages. Failures after that mark go through markPullFailure, which stores the outcome and
 * passes the error back. Nothing here undoes pages applied before a failure, and the next pull
 * starts again at offset 0.
 */
#include "livesync/pull.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "livesync/convert.hpp"
#include "logging/logger.hpp"

namespace livesync {

namespace {

constexpr auto kDefaultInterval = std::chrono::seconds(30);
constexpr auto kDefaultStaleAfter = std::chrono::seconds(90);
constexpr int kDefaultPageSize = 100;

// Run and Pull both call this; a second pass changes nothing, because the fields it fills are then
// set.
Deps withDefaults(Deps d) {
  if (d.Interval <= core::Duration::zero()) d.Interval = kDefaultInterval;
  if (d.StaleAfter <= core::Duration::zero()) d.StaleAfter = kDefaultStaleAfter;
  if (d.PageSize <= 0) d.PageSize = kDefaultPageSize;
  if (!d.Clock) d.Clock = &core::systemClock();
  return d;
}

logging::Logger log() { return logging::Component("livesync"); }

// The pages of one pull, applied in order; the store is already marked "syncing".
core::Status pullPages(const core::Context& ctx, storage::SQLiteStore& store, velmora::Client& client,
                       const Deps& deps) {
  int offset = 0;
  std::vector<std::string> seen;
  for (;;) {
    TRY(ctx.check());
    auto snap = TRY(client.GetLiveSyncSnapshot(ctx, deps.PageSize, offset));
    // `seen` is copied into the page before this page's ids join it below, so the store gets the
    // ids of earlier pages only.
    auto page = pageFromSnapshot(snap, seen);
    TRY(store.ApplyLiveSyncPage(ctx, page));
    for (auto* list : {&snap.ActiveFolders, &snap.DeletedFolders})
      for (auto& f : *list)
        if (!f.ID.empty() && std::find(seen.begin(), seen.end(), f.ID) == seen.end()) seen.push_back(f.ID);
    auto count = static_cast<int>(snap.Interviews.size());
    log().info("snapshot page applied", {{"offset", snap.Offset}, {"count", count}, {"has_more", snap.HasMore}});
    if (!snap.HasMore) return core::ok();
    // Only interviews move the offset: 40 of them at offset 100 lead to 140. An empty page that
    // still reports more steps by its limit instead, so offset 100 with limit 100 leads to 200.
    int next = snap.Offset + count;
    if (count == 0 && snap.Limit >= 1) next = snap.Offset + snap.Limit;
    // A page that names no way forward would be asked for again and again.
    if (next <= offset) return core::failf("live-sync snapshot did not advance past offset {}", offset);
    offset = next;
  }
}

}  // namespace

std::string failureKind(const core::Error& err) {
  if (velmora::IsAPIUnavailable(err)) return "unavailable";
  // A cancelled pull is not a connectivity problem; an expired time limit is.
  if (err.is(core::ErrCanceled())) return "error";
  if (velmora::IsOfflineError(err) || err.is(core::ErrDeadlineExceeded())) return "offline";
  return "error";
}

core::Status markPullFailure(storage::SQLiteStore& store, const Deps& deps, const core::Error& err) {
  auto kind = failureKind(err);
  auto now = deps.Clock->now();
  // The pull's own context may have ended; the outcome is still recorded.
  core::Context bg;
  if (auto st = store.GetLiveSyncStatusAt(bg, now, deps.StaleAfter); st && !st->LastSuccessAt.empty()) {
    auto success = storage::parseUTCTimestamp(st->LastSuccessAt);
    // Staleness overrides the other kinds. With the default 90 s and a last success two minutes
    // ago, an unavailable API is stored as "stale" together with its message, not as "unavailable"
    // with an empty one. Without an earlier success the kind stays as it was.
    if (st->Status == "stale" || (success && now - *success > deps.StaleAfter)) kind = "stale";
  }
  (void)store.MarkLiveSyncAttempt(bg, kind, kind == "unavailable" ? "" : err.message());
  log().error("pull failed", {{"err", err.message()}, {"status", kind}});
  return core::fail(err);
}

core::Status Pull(const core::Context& ctx, Deps deps) {
  deps = withDefaults(std::move(deps));
  auto opened = deps.OpenStore();
  if (!opened) {
    log().error("open sqlite failed", {{"err", opened.error().message()}});
    return core::fail(opened.error());
  }
  auto store = *opened;
  // Closes the store on every return below, after markPullFailure has written to it.
  struct Closer {
    storage::StorePtr s;
    ~Closer() { s->Close(); }
  } closer{store};
  if (auto st = store->MarkLiveSyncAttempt(ctx, "syncing", ""); !st) {
    log().error("mark sync attempt failed", {{"err", st.error().message()}});
    return st;
  }
  auto client = deps.Client();
  if (!client) return markPullFailure(*store, deps, client.error());
  auto account = (*client)->Status(ctx);
  if (!account) return markPullFailure(*store, deps, account.error());
  if (!account->Connected) return markPullFailure(*store, deps, velmora::ErrNotConnected());
  if (auto st = pullPages(ctx, *store, **client, deps); !st) return markPullFailure(*store, deps, st.error());
  return core::ok();
}

void Run(const core::Context& ctx, Deps deps) {
  deps = withDefaults(std::move(deps));
  auto next = deps.Clock->now();
  while (!ctx.done()) {
    (void)Pull(ctx, deps);
    // Fixed-rate ticks; ticks missed while a pull ran long are skipped.
    auto now = deps.Clock->now();
    // Adds at least one interval, counted from the previous tick and not from the end of the pull.
    // With 30 s ticks from 0 and a pull ending at 70 s, next goes 30, 60, 90 and the wait is 20 s.
    do next += std::chrono::duration_cast<core::WallClock::duration>(deps.Interval);
    while (next <= now);
    if (!deps.Clock->sleep(ctx, next - now)) return;
  }
}

}  // namespace livesync
