/*
 * Runs a task again and again on the calling thread until its context ends, reporting each
 * finished attempt before the wait and doubling that wait up to the cap: 8 s would become 16 and
 * is cut to 15.
 */
#include "app/retry.hpp"

#include <algorithm>

namespace app {

void retryUntilCancel(const core::Context& ctx, core::Clock& clock,
                      const std::function<core::Status(const core::Context&)>& work, RetryOptions opts) {
  const core::Duration first = opts.initialDelay > core::Duration::zero() ? opts.initialDelay : std::chrono::seconds(1);
  core::Duration delay = first;
  while (!ctx.done()) {
    auto result = work(ctx);
    if (ctx.done()) return;
    if (opts.reset && opts.reset->exchange(false)) delay = first;
    if (opts.onAttemptEnd) opts.onAttemptEnd(result);
    if (!clock.sleep(ctx, delay)) return;
    if (delay < kMaxRetryDelay) delay = std::min(delay * 2, kMaxRetryDelay);
  }
}

}  // namespace app
