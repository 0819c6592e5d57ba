// Search across interviews: the exported query, handed to the search service.
#include "app/app.hpp"

namespace app {

Result<std::vector<storage::TranscriptSearchHit>> App::SearchTranscripts(std::string_view query, int limit) {
  return search_.search(ctx(), query, limit);
}

}  // namespace app
