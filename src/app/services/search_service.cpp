/*
 * Answers a search in two steps: the store is asked to ensure its index, then the query runs on a
 * connection cached by database path.
 */
#include "app/services/search_service.hpp"

#include "app/services/store_access.hpp"
#include "config/config.hpp"
#include "storage/search_connection.hpp"

namespace app {

std::shared_ptr<storage::SearchConnection> SearchService::connection() {
  auto path = config::LoadDBPath();
  std::lock_guard lock(mu_);
  // A search still using the replaced connection keeps it alive through its own shared pointer.
  if (!conn_ || conn_->path() != path) conn_ = std::make_shared<storage::SearchConnection>(path);
  return conn_;
}

core::Result<std::vector<storage::TranscriptSearchHit>> SearchService::search(const core::Context& ctx,
                                                                              std::string_view query, int limit) {
  store_.ensureSearchIndex();
  return connection()->search(ctx, query, limit);
}

}  // namespace app
