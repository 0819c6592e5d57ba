// The restart loop of a session's long-lived tasks (capture, speech-to-text):
// run, and after each end wait 1, 2, 4, 8, 15, 15 ... seconds before the next
// attempt, starting again at the first wait after an attempt that got going.
#pragma once

#include <atomic>
#include <functional>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace app {

struct RetryOptions {
  core::Duration initialDelay = std::chrono::seconds(1);  // zero or less: 1 s
  // Read and cleared after each attempt; when it was set the wait starts over at initialDelay.
  std::atomic<bool>* reset = nullptr;
  // Called with each attempt's result (also a success) unless the context ended during it.
  std::function<void(const core::Status&)> onAttemptEnd;
};

inline constexpr core::Duration kMaxRetryDelay = std::chrono::seconds(15);

// Runs `work` until `ctx` ends; waits between attempts on `clock`.
void retryUntilCancel(const core::Context& ctx, core::Clock& clock,
                      const std::function<core::Status(const core::Context&)>& work, RetryOptions opts = {});

}  // namespace app
