// Search across interviews: the exported query (the background pass that brings a
// database's older lines into the index belongs to the store access).
#include "app/app.hpp"
#include "storage/store.hpp"

namespace app {

Result<std::vector<storage::TranscriptSearchHit>> App::SearchTranscripts(std::string_view query, int limit) {
  store_.ensureSearchIndex();
  return fromStoreForRead([&](storage::SQLiteStore& s) { return s.SearchTranscripts(ctx(), query, limit); });
}

}  // namespace app
