// The pull loop: the whole live-sync snapshot fetched page by page and applied
// to the store, one transaction per page, with the outcome recorded in the
// store's pull row. Run repeats it on a fixed period for the process's life.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/store.hpp"
#include "velmora/client.hpp"

namespace livesync {

struct Deps {
  std::function<core::Result<storage::StorePtr>()> OpenStore;                // required
  std::function<core::Result<std::shared_ptr<velmora::Client>>()> Client;  // required
  core::Duration Interval{};    // 0: 30 s
  core::Duration StaleAfter{};  // 0: 90 s
  int PageSize = 0;             // 0: 100
  core::Clock* Clock = nullptr;  // null: the system clock (time and the loop's waits)
};

// Pulls at once, then on every tick of Interval until ctx ends.
void Run(const core::Context& ctx, Deps deps);
// One full pull. Failures are recorded in the pull row and returned.
core::Status Pull(const core::Context& ctx, Deps deps);
// Records `err` in the pull row by kind ("unavailable", "offline", "error", or
// "stale" once the last success is older than StaleAfter) and returns it.
core::Status markPullFailure(storage::SQLiteStore& store, const Deps& deps, const core::Error& err);
// The kind of a failed pull before the staleness rule.
std::string failureKind(const core::Error& err);

}  // namespace livesync
