// An input that outlives its device: a headset unplugged, or a device that goes
// quiet in the driver, is reported and opened again until it delivers once more.
#include <atomic>
#include <thread>

#include "audio/capturer.hpp"
#include "logging/logger.hpp"

namespace audio {

namespace {

// Passes chunks on and notes when the last one came.
class DeliverySink final : public ChunkSink {
 public:
  DeliverySink(ChunkSink& out, core::Clock& clock, std::function<void()> onFirst)
      : out_(out), clock_(clock), onFirst_(std::move(onFirst)), last_(clock.now().time_since_epoch().count()) {}

  core::Status push(const core::Context& ctx, Chunk chunk, CaptureTime captured) override {
    last_ = clock_.now().time_since_epoch().count();
    if (!delivered_) {
      delivered_ = true;
      onFirst_();
    }
    return out_.push(ctx, std::move(chunk), captured);
  }
  core::WallClock::time_point lastDelivery() const {
    return core::WallClock::time_point(core::WallClock::duration(last_.load()));
  }
  void restartWindow() { last_ = clock_.now().time_since_epoch().count(); }

 private:
  ChunkSink& out_;
  core::Clock& clock_;
  std::function<void()> onFirst_;
  std::atomic<core::WallClock::rep> last_;
  bool delivered_ = false;  // the input task's own
};

// Cancels the attempt once `sink` has delivered nothing for `limit`. A sleep that
// overran by far means the whole process stood still (a suspend, a stopped
// process): the input gets a fresh window then, as its audio is only catching up.
bool watchForStall(const core::Context& attempt, core::Clock& clock, DeliverySink& sink,
                   std::chrono::milliseconds limit, const core::Canceler& cancelAttempt) {
  for (;;) {
    auto now = clock.now();
    auto due = sink.lastDelivery() + limit;
    auto wait = due > now ? due - now : core::WallClock::duration(0);
    if (wait > core::WallClock::duration(0)) {
      if (!clock.sleep(attempt, wait)) return false;
      if (clock.now() - now > wait + limit) {
        sink.restartWindow();
        continue;
      }
    }
    if (clock.now() - sink.lastDelivery() >= limit) {
      cancelAttempt();
      return true;
    }
  }
}

}  // namespace

core::Status ReopeningInput::Run(const core::Context& ctx, ChunkSink& out) {
  auto log = logging::Component("audio").with({{"label", label}});
  // What the listener was last told; nothing yet while the input starts.
  std::optional<InputCondition> told;
  auto tell = [&](InputCondition c) {
    told = c;
    if (onCondition) onCondition(c);
  };
  for (;;) {
    auto [attempt, cancelAttempt] = core::withCancel(ctx);
    DeliverySink sink(out, *clock, [&] {
      if (!told || told == InputCondition::Delivering) return;
      log.info("input delivers again");
      tell(InputCondition::Delivering);
    });
    std::atomic<bool> stalled{false};
    std::jthread watchdog([&, attempt = attempt, cancelAttempt = cancelAttempt] {
      stalled = watchForStall(attempt, *clock, sink, stallAfter, cancelAttempt);
    });
    auto st = input ? core::callGuarded("", [&] { return input->Run(attempt, sink); })
                    : core::failf("{} capture: capturer not configured", label);
    cancelAttempt();
    watchdog.join();
    if (ctx.done()) return {};

    // Told once per change, not at every attempt that finds the device still gone.
    if (auto now = stalled ? InputCondition::Silent : InputCondition::Lost; told != now) {
      if (stalled) log.warn("input delivers no audio; opening it again", {{"after_ms", stallAfter.count()}});
      else if (!st) log.warn("input lost; opening it again", {{"err", st.error()}});
      else log.warn("input stopped; opening it again");
      tell(now);
    }
    if (!clock->sleep(ctx, retryEvery)) return {};
  }
}

}  // namespace audio
