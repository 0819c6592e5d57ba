// An injectable clock: code with timers, windows and back-off takes a Clock so
// tests can run it instantly and exactly with FakeClock.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/context.hpp"

namespace core {

using WallClock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallClock::time_point now() const = 0;
  // Sleeps for `d`; false when the context ended first.
  virtual bool sleep(const Context& ctx, Duration d) = 0;
};

// The real wall clock.
Clock& systemClock();

// A manual clock: time moves only by advance() and sleep(); sleeps are recorded.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallClock::time_point start = WallClock::time_point(std::chrono::seconds(1'700'000'000)))
      : now_(start) {}
  WallClock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(const Context& ctx, Duration d) override {
    if (ctx.done()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<WallClock::duration>(d);
    return true;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<WallClock::duration>(d);
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  WallClock::time_point now_;
  std::vector<Duration> sleeps_;
};

}  // namespace core
