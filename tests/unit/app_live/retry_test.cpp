// The restart loop of the session's tasks on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/retry.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

std::vector<std::chrono::seconds> waits(const core::FakeClock& clock) {
  std::vector<std::chrono::seconds> out;
  // The cast cuts fractions off, so a wait of 1.9 s would count as 1 s here.
  for (auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  return out;
}

TEST(RetryUntilCancel, WaitsDoubleUpTo15sAndStartOverAfterAReadyAttempt) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::atomic<bool> ready{false};
  int attempts = 0, reported = 0;
  app::retryUntilCancel(
      ctx, clock,
      [&](const core::Context&) -> core::Status {
        ++attempts;
        // The flag counts for one failure: the wait after attempt 7 falls back to 1 s, and the one
        // after attempt 8 is 2 s again, which it would not be if the flag stayed raised.
        if (attempts == 7) ready = true;  // this attempt got going before it failed
        if (attempts == 9) cancel();
        return core::fail("connect STT proxy: refused");
      },
      {.initialDelay = 1s, .reset = &ready, .onAttemptEnd = [&](const core::Status& st) {
         EXPECT_FALSE(st);
         ++reported;
       }});
  // Attempts 1 to 6 give the first six waits, with 16 s capped to 15 s. Attempt 9 cancels, so no
  // wait follows it.
  EXPECT_THAT(waits(clock), ElementsAre(1s, 2s, 4s, 8s, 15s, 15s, 1s, 2s));
  EXPECT_EQ(attempts, 9);
  EXPECT_EQ(reported, 8) << "the attempt ended by the cancellation is not reported";
}

TEST(RetryUntilCancel, ASuccessfulAttemptIsReportedAndRunAgain) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context());
  int attempts = 0, successes = 0;
  app::retryUntilCancel(
      ctx, clock,
      [&](const core::Context&) -> core::Status {
        // The third attempt cancels and still returns success, yet it goes unreported, which
        // leaves two successes.
        if (++attempts == 3) cancel();
        return core::ok();
      },
      {.initialDelay = 0s, .onAttemptEnd = [&](const core::Status& st) { successes += st ? 1 : 0; }});
  EXPECT_EQ(successes, 2);
  // Waits double between successful attempts as well.
  EXPECT_THAT(waits(clock), ElementsAre(1s, 2s)) << "a zero initial delay means 1 s";
}

}  // namespace
