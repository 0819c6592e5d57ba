// Search across interviews: its own read-only connections to the configured
// database (never the session's store), and the background pass that indexes a
// database's older lines, started with the first search.
//
// Lock: `mu_` guards which database the connections belong to; searches run
// outside it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/records.hpp"

namespace storage {
class SearchConnection;
}

namespace app {

class StoreAccess;

class SearchService {
 public:
  explicit SearchService(StoreAccess& store) : store_(store) {}

  core::Result<std::vector<storage::TranscriptSearchHit>> search(const core::Context& ctx, std::string_view query,
                                                                 int limit);

 private:
  // The connections to the configured database, new when its path changed.
  std::shared_ptr<storage::SearchConnection> connection();

  StoreAccess& store_;
  std::mutex mu_;
  std::shared_ptr<storage::SearchConnection> conn_;  // guarded by mu_
};

}  // namespace app
