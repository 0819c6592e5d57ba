// The echo canceller on a synthetic room: the far end's echo is removed, the near
// end's voice survives double talk, and the microphone passes untouched when
// there is nothing to cancel against.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <tuple>

#include "audio/echo_canceller.hpp"
#include "echo_room.hpp"

namespace {

using testsupport::Samples;
constexpr std::size_t kFrame = audio::kChunkBytes / 2;
constexpr std::size_t sec(double s) { return static_cast<std::size_t>(s * 16000); }

audio::Chunk bytes(const Samples& s, std::size_t at) {
  audio::Chunk c(audio::kChunkBytes, 0);
  for (std::size_t i = 0; i < kFrame && at + i < s.size(); ++i) audio::putSample(c, i, s[at + i]);
  return c;
}

// Runs the canceller tick by tick as the mixer does, re-aligning the result with
// `mic`. The system chunks listed in `lateChunks` arrive a tick late: that tick the
// mixer has only silence for it, and the chunks behind it stay a tick in arrears.
Samples run(audio::EchoCanceller& ec, const Samples& mic, const Samples& system, bool reduce = true,
            std::set<std::size_t> lateChunks = {}) {
  Samples out;
  std::deque<std::size_t> pending;  // system chunks arrived and not yet mixed
  std::size_t arrived = 0, chunks = mic.size() / kFrame;
  for (std::size_t tick = 0; tick < chunks; ++tick) {
    for (; arrived < chunks && arrived + lateChunks.count(arrived) <= tick; ++arrived) pending.push_back(arrived);
    audio::EchoFrameTiming timing{.systemArrived = !pending.empty()};
    auto sys = pending.empty() ? audio::Chunk(audio::kChunkBytes, 0) : bytes(system, pending.front() * kFrame);
    if (!pending.empty()) pending.pop_front();
    timing.systemBacklog = static_cast<int>(pending.size() * kFrame);
    auto frame = ec.process(bytes(mic, tick * kFrame), sys, reduce, timing);
    EXPECT_TRUE(frame) << frame.error().message();
    for (std::size_t i = 0; frame && i < kFrame; ++i) out.push_back(audio::sampleAt(*frame, i));
  }
  if (reduce) out.erase(out.begin(), out.begin() + audio::EchoCanceller::kLatencySamples);
  out.resize(mic.size(), 0);
  return out;
}

testsupport::RoomRecording room(std::vector<std::pair<double, double>> nearStretches, double seconds = 12) {
  return testsupport::record({}, testsupport::speechLike(1, seconds),
                             testsupport::onlyDuring(testsupport::speechLike(2, seconds), nearStretches));
}

TEST(EchoCanceller, RemovesTheEchoAndKeepsTheNearEndInDoubleTalk) {
  struct Case {
    const char* name;
    std::set<std::size_t> lateChunks;
  };
  for (const auto& c : {Case{"on time", {}}, Case{"a system chunk a tick late", {45}}}) {
    auto r = room({{6, 8}, {10, 11.5}});
    audio::EchoCanceller ec;
    auto out = run(ec, r.mic, r.far, true, c.lateChunks);
    EXPECT_TRUE(ec.hearsEcho()) << c.name;
    EXPECT_NEAR(ec.alignedDelay(), 640, 128) << c.name << ": 40 ms";
    // Still converging before the double talk (this voice is harder than speech), settled after it.
    for (auto [from, to, minDb] : {std::tuple{3.0, 6.0, 10.0}, {8.0, 10.0, 20.0}})
      EXPECT_GT(testsupport::powerRatioDb(r.mic, out, sec(from), sec(to)), minDb) << c.name << ": from " << from;
    double plain = testsupport::correlation(r.mic, r.near, sec(6), sec(8));
    double processed = testsupport::correlation(out, r.near, sec(6), sec(8));
    EXPECT_GT(processed, 0.9) << c.name;
    EXPECT_GT(processed, plain) << c.name << ": double talk";
  }
}

TEST(EchoCanceller, PassesTheMicrophoneWhenTheSystemAudioStops) {
  auto r = room({{7, 11}});
  auto system = r.far;
  std::fill(system.begin() + sec(6), system.end(), 0);  // the system capture ends; the speakers go on
  audio::EchoCanceller ec;
  auto out = run(ec, r.mic, system);
  ASSERT_GE(ec.alignedDelay(), 0);
  for (std::size_t i = sec(6.2); i < sec(11.5); ++i) ASSERT_EQ(out[i], r.mic[i]) << "sample " << i;
}

TEST(EchoCanceller, OnlyListensWhenNotReducing) {
  struct Case {
    const char* name;
    bool echo;
  };
  for (auto c : {Case{"speakers", true}, Case{"headphones", false}}) {
    auto r = room({{2, 5}, {8, 10}});
    auto mic = c.echo ? r.mic : r.near;
    audio::EchoCanceller ec;
    EXPECT_EQ(run(ec, mic, r.far, false), mic) << c.name;
    EXPECT_EQ(ec.hearsEcho(), c.echo) << c.name;
  }
}

TEST(EchoCanceller, RefusesFramesOfAnotherSize) {
  audio::EchoCanceller ec;
  auto st = ec.process(audio::Chunk(100), audio::Chunk(audio::kChunkBytes), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "echo canceller expects 3200-byte frames, got 100 and 3200");
}

}  // namespace
