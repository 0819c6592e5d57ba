// Search across interviews: the exported query, and the background pass that
// brings a database's older lines into the search index.
#include "app/app.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// Lines indexed per transaction, and the pause between them that lets the
// session's inserts and the research worker's writes through.
constexpr int kIndexLinesPerPass = 2000;
constexpr auto kIndexPause = std::chrono::milliseconds(20);

void indexOlderLines(const core::Context& ctx, const std::string& dbPath, core::Clock* clock) {
  auto log = logging::Component("app");
  auto store = storage::OpenExistingSQLite(dbPath, storage::OpenOptions{.clock = clock});
  if (!store) {
    log.warn("search index not built", {{"error", store.error().message()}});
    return;
  }
  for (;;) {
    auto done = (*store)->IndexUnsearchedLines(ctx, kIndexLinesPerPass);
    if (!done) {
      if (!ctx.err()) log.warn("search index not built", {{"error", done.error().message()}});
      break;
    }
    if (*done || !ctx.sleepFor(kIndexPause)) break;
  }
  (*store)->Close();
}

}  // namespace

void App::ensureSearchIndex() {
  auto path = config::LoadDBPath();
  if (!core::fileExists(path)) return;  // a database created later is indexed as it is written
  {
    std::lock_guard lock(searchIndexMu);
    if (!searchIndexedPaths.insert(path).second) return;
  }
  goBackground([path, clock = clock_](const core::Context& ctx) { indexOlderLines(ctx, path, clock); });
}

Result<std::vector<storage::TranscriptSearchHit>> App::SearchTranscripts(std::string_view query, int limit) {
  ensureSearchIndex();
  std::vector<storage::TranscriptSearchHit> out;
  TRY(withStoreForRead([&](storage::SQLiteStore& s) -> Status {
    out = TRY(s.SearchTranscripts(ctx(), query, limit));
    return core::ok();
  }));
  return out;
}

}  // namespace app
