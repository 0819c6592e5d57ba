// Counts work in flight so a stopper can wait (with a limit) for it to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  // True when the count reached zero within `limit`.
  bool waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace core
