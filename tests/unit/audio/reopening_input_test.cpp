// Inputs that go and come back: reported once per change, opened again until they
// deliver, a quiet device taken for a lost one, a stopped process not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio/capturer.hpp"
#include "fakes.hpp"

using audio::InputCondition;
using audiotest::FakeFacility;
using audiotest::ManualClock;
using audiotest::pcm;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

// Each Run is one attempt to open the device and plays the next step.
class AttemptScript : public audio::Capturer {
 public:
  enum Step { Fail, Stop, DeliverThenHold, Hold };
  using audio::Capturer::Run;
  explicit AttemptScript(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  core::Status Run(const core::Context& ctx, audio::ChunkSink& out) override {
    Step step = Hold;
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      if (!steps_.empty()) step = steps_.front(), steps_.pop_front();
    }
    if (step == Fail) return core::fail("device not found");
    if (step == Stop) return {};
    if (step == DeliverThenHold && !out.push(ctx, pcm(1600, 700), audio::CaptureClock::now())) return {};
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    ctx.wait(lock, cv, [] { return false; });
    return {};
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  int attempts_ = 0;
};

struct CountingSink : audio::ChunkSink {
  std::atomic<int> chunks{0};
  core::Status push(const core::Context&, audio::Chunk, audio::CaptureTime) override {
    ++chunks;
    return {};
  }
};

// A ReopeningInput over a script, run on a manual clock until the harness ends.
struct Harness {
  explicit Harness(std::vector<AttemptScript::Step> steps) : script(std::make_shared<AttemptScript>(steps)) {
    input.input = script;
    input.label = "microphone";
    input.clock = &clock;
    input.stallAfter = 5s;
    input.retryEvery = 1s;
    input.onCondition = [this](InputCondition c) {
      std::lock_guard lock(mu);
      told.push_back(c);
    };
    runner = std::jthread([this] { result = input.Run(ctx, sink); });
  }
  ~Harness() { cancel(); }  // the runner joins, as the last member, before the rest goes
  std::vector<InputCondition> conditions() {
    std::lock_guard lock(mu);
    return told;
  }
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  }
  // Moves time on by `d` once the input has begun its nth wait of that length
  // (the stall watch waits stallAfter, the retry retryEvery).
  void advanceAfterWait(core::Duration d, int nth) {
    ASSERT_TRUE(eventually([&] {
      auto all = clock.sleeps();
      return std::count(all.begin(), all.end(), d) >= nth;
    })) << "no wait " << nth << " of " << d.count() << " ns";
    clock.advance(d);
  }

  std::shared_ptr<AttemptScript> script;
  ManualClock clock;
  audio::ReopeningInput input;
  CountingSink sink;
  std::mutex mu;
  std::vector<InputCondition> told;
  std::pair<core::Context, core::Canceler> cc = core::withCancel(core::Context());
  core::Context& ctx = cc.first;
  core::Canceler& cancel = cc.second;
  core::Status result;
  std::jthread runner;
};

}  // namespace

TEST(ReopeningInput, ALostDeviceIsToldOnceReopenedUntilItDeliversAndToldBack) {
  for (auto lose : {AttemptScript::Fail, AttemptScript::Stop}) {
    SCOPED_TRACE(lose == AttemptScript::Fail ? "capture fails" : "capture stops");
    Harness h({AttemptScript::DeliverThenHold, lose, lose, lose, AttemptScript::DeliverThenHold});
    ASSERT_TRUE(h.eventually([&] { return h.sink.chunks == 1; }));
    EXPECT_TRUE(h.conditions().empty()) << "a start that delivers tells nothing";
    // The first attempt holds until it is stalled out; then the device is gone.
    h.advanceAfterWait(5s, 1);
    ASSERT_TRUE(h.eventually([&] { return !h.conditions().empty(); }));
    EXPECT_THAT(h.conditions(), ElementsAre(InputCondition::Silent));
    for (int retry = 1; retry <= 4; ++retry) h.advanceAfterWait(1s, retry);
    ASSERT_TRUE(h.eventually([&] { return h.sink.chunks == 2; }));
    EXPECT_EQ(h.script->attempts(), 5);
    EXPECT_THAT(h.conditions(), ElementsAre(InputCondition::Silent, InputCondition::Lost, InputCondition::Delivering))
        << "told once per change, not at every attempt that finds the device gone";
    h.cancel();
    h.runner.join();
    EXPECT_TRUE(h.result) << "only the context ends the input";
  }
}

// A device that is there but sends nothing (suspended, a muted driver) counts as
// lost after the stall time, also when it never sent anything since it opened.
TEST(ReopeningInput, ADeviceThatDeliversNothingIsToldSilentAndOpenedAgain) {
  Harness h({AttemptScript::Hold, AttemptScript::Hold, AttemptScript::DeliverThenHold});
  h.advanceAfterWait(5s, 1);
  ASSERT_TRUE(h.eventually([&] { return h.conditions().size() == 1; }));
  h.advanceAfterWait(1s, 1);
  h.advanceAfterWait(5s, 2);  // the second opening sends nothing either: no second word
  h.advanceAfterWait(1s, 2);
  ASSERT_TRUE(h.eventually([&] { return h.sink.chunks == 1; }));
  EXPECT_EQ(h.script->attempts(), 3);
  EXPECT_THAT(h.conditions(), ElementsAre(InputCondition::Silent, InputCondition::Delivering));
}

// After the process stood still for a minute, every input's audio is late at once:
// that is no stall, and the input keeps its stream.
TEST(ReopeningInput, AStoppedProcessIsNoStall) {
  Harness h({AttemptScript::DeliverThenHold});
  ASSERT_TRUE(h.eventually([&] { return h.sink.chunks == 1; }));
  ASSERT_TRUE(h.eventually([&] { return h.clock.sleeps().size() == 1; }));
  h.clock.advance(65s);
  h.advanceAfterWait(5s, 2);  // a whole window after it, the input is quiet for real
  ASSERT_TRUE(h.eventually([&] { return h.conditions().size() == 1; }));
  EXPECT_EQ(h.script->attempts(), 1) << "the stream was kept through the stop";
}

// In a session capturer a microphone that cannot be opened is told lost, and the
// mix goes on with the system audio instead of the run ending or dropping the mic.
TEST(SessionCapturer, ReopeningInputsKeepTheRunGoingAndTellWhatIsLost) {
  FakeFacility facility;  // lists no device: the named microphone is missing
  std::mutex mu;
  std::vector<std::pair<std::string, InputCondition>> told;
  auto capturer = audio::NewSessionCapturer({.systemSource = "",
                                             .micSource = "USB headset",
                                             .onInputCondition =
                                                 [&](std::string_view label, InputCondition c) {
                                                   std::lock_guard lock(mu);
                                                   told.emplace_back(label, c);
                                                 },
                                             .stallAfter = 60s},
                                            facility);
  audio::ChunkQueue out(64);
  auto [ctx, cancel] = core::withCancel(core::Context());
  core::Status result;
  std::jthread run([&, ctx = ctx] { result = capturer->Run(ctx, out); });
  // The mixer's frames keep coming (once it has waited out the call audio, which here
  // delivers nothing); the microphone is retried each second.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(out.pop(core::withTimeout(ctx, 4s).first));
  cancel();
  run.join();
  EXPECT_TRUE(result);
  std::lock_guard lock(mu);
  EXPECT_THAT(told, ElementsAre(std::pair(std::string("microphone"), InputCondition::Lost)));
  EXPECT_TRUE(facility.micOpened.empty());
  EXPECT_EQ(facility.systemOpened.size(), 1u);
}
