/*
 * Runs each task on a detached thread, counted before it starts so waitAll() can't miss it.
 */
#include "app/services/background.hpp"

#include <thread>

namespace app {

void Background::go(std::function<void(const core::Context&)> fn) {
  tasks_.add();
  std::thread([this, fn = std::move(fn)] {
    fn(ctx_);
    tasks_.done();
  }).detach();
}

bool Background::waitAll() { return tasks_.waitFor(kExitBound); }

}  // namespace app
