// The application's background work: every task the application starts on a
// thread of its own is counted in one wait group, so the application can wait for
// all of them, with one bound, before it goes away.
#pragma once

#include <chrono>
#include <functional>

#include "core/context.hpp"
#include "core/wait_group.hpp"

namespace app {

class Background {
 public:
  // The longest limit a background task sets itself (an immediate pull); once the
  // application's context is cancelled every task ends well within it.
  static constexpr auto kExitBound = std::chrono::seconds(120);

  explicit Background(core::Context ctx) : ctx_(std::move(ctx)) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs fn on a task of its own under the application's context.
  void go(std::function<void(const core::Context&)> fn);
  // True when every task ended within kExitBound.
  bool waitAll();

 private:
  core::Context ctx_;
  core::WaitGroup tasks_;
};

}  // namespace app
