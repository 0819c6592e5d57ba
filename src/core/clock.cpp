/*
 * Provides the process-wide real clock; its sleep goes through the context, so a cancel cuts it
 * short.
 */
#include "core/clock.hpp"

namespace core {

namespace {
class SystemClock final : public Clock {
 public:
  WallClock::time_point now() const override { return WallClock::now(); }
  bool sleep(const Context& ctx, Duration d) override { return ctx.sleepFor(d); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace core
