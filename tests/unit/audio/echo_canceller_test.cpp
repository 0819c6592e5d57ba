// The echo canceller on a synthetic room: the far end's echo is removed, the near
// end's voice survives double talk, and the microphone passes untouched when
// there is nothing to cancel against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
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

// How an input's chunks reach the mixer. The chunks listed in `late` arrive a tick
// late: that tick the mixer has only silence for the input, and the chunks behind
// it stay a tick in arrears. From chunk `behindFrom` on, the mixer runs `behindBy`
// chunks behind the input, as after it stalled (or the input's clock ran fast).
struct Delivery {
  std::set<std::size_t> late;
  std::size_t behindFrom = SIZE_MAX, behindBy = 0;
};

// One input's chunks as the mixer takes them.
class Arrivals {
 public:
  Arrivals(const Samples& s, Delivery how) : s_(s), how_(std::move(how)) {}
  // The frame mixed at `tick`, whether it arrived, and the samples pending behind it.
  std::tuple<audio::Chunk, bool, int> take(std::size_t tick) {
    std::size_t chunks = s_.size() / kFrame;
    auto ahead = [&](std::size_t c) { return c >= how_.behindFrom ? how_.behindBy : 0; };
    for (; arrived_ < chunks && arrived_ + how_.late.count(arrived_) <= tick + ahead(arrived_); ++arrived_)
      pending_.push_back(arrived_);
    if (pending_.empty()) return {audio::Chunk(audio::kChunkBytes, 0), false, 0};
    auto frame = bytes(s_, pending_.front() * kFrame);
    pending_.pop_front();
    return {frame, true, static_cast<int>(pending_.size() * kFrame)};
  }

 private:
  const Samples& s_;
  Delivery how_;
  std::deque<std::size_t> pending_;
  std::size_t arrived_ = 0;
};

// Runs the canceller tick by tick as the mixer does, re-aligning the result with `mic`.
Samples run(audio::EchoCanceller& ec, const Samples& mic, const Samples& system, bool reduce = true,
            Delivery systemDelivery = {}, Delivery micDelivery = {}) {
  Samples out;
  Arrivals micIn(mic, std::move(micDelivery)), systemIn(system, std::move(systemDelivery));
  for (std::size_t tick = 0; tick < mic.size() / kFrame; ++tick) {
    auto [micFrame, micArrived, micBacklog] = micIn.take(tick);
    auto [sys, systemArrived, systemBacklog] = systemIn.take(tick);
    audio::EchoFrameTiming timing{.micBacklog = micBacklog, .systemBacklog = systemBacklog, .micArrived = micArrived,
              .systemArrived = systemArrived};
    auto frame = ec.process(micFrame, sys, reduce, timing);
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
    Delivery system, mic;
  };
  const Delivery stalled{.behindFrom = 20, .behindBy = 6};
  for (const auto& c : {Case{"on time", {}, {}}, Case{"a system chunk a tick late", {.late = {45}}, {}},
                        Case{"both behind after the mixer stalled", stalled, stalled}}) {
    auto r = room({{6, 8}, {10, 11.5}});
    audio::EchoCanceller ec;
    auto out = run(ec, r.mic, r.far, true, c.system, c.mic);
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

// An interview where the microphone never hears the speakers: the two sides take
// turns with long quiet stretches between, and every near-end turn comes through.
TEST(EchoCanceller, KeepsEveryNearEndTurnOfALongInterview) {
  // Turns of 3 s: questions into the microphone, answers from the speakers, with
  // a quiet stretch of 1 s to 40 s after each.
  std::vector<std::pair<double, double>> nearTurns, farTurns;
  double at = 1;
  for (int turn = 0; at < 410; ++turn) {
    (turn % 2 ? farTurns : nearTurns).push_back({at, at + 3});
    at += 3 + (turn % 5 == 4 ? 20 + (turn * 7) % 21 : 1 + turn % 3);
  }
  const double seconds = at + 2;
  const auto near = testsupport::onlyDuring(testsupport::speechLike(4, seconds), nearTurns);
  const auto far = testsupport::onlyDuring(testsupport::speechLike(5, seconds), farTurns);

  struct Case {
    const char* name;
    double noiseDbfs;  // of both inputs between the turns
    Delivery system, mic;
  };
  std::vector<std::set<std::size_t>> bursts(2);  // chunks held back a tick, as a busy sound server does
  for (std::size_t c = 7; c < 4200; c += 37) bursts[c % 2].insert(c);
  const Delivery stalledBriefly{.behindFrom = 600, .behindBy = 3};
  for (const auto& c :
       {Case{"digital silence", -200, {}, {}}, Case{"low noise", -70, {}, {}},
        Case{"late chunks", -70, {.late = bursts[0]}, {.late = bursts[1]}},
        Case{"both behind after the mixer stalled for 0.3 s", -70, stalledBriefly, stalledBriefly},
        Case{"both behind after the mixer stalled for 2 s, and late chunks", -70,
             {.late = bursts[0], .behindFrom = 1200, .behindBy = 20}, {.late = bursts[1], .behindFrom = 1200, .behindBy = 20}},
        Case{"the microphone alone behind", -70, {}, {.behindFrom = 900, .behindBy = 5}}}) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, std::pow(10, c.noiseDbfs / 20) * 32768);
    auto withNoise = [&](const Samples& s) {
      Samples out(s.size());
      for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp(std::lround(s[i] + noise(rng)), -32768L, 32767L));
      return out;
    };
    auto mic = withNoise(near), system = withNoise(far);
    audio::EchoCanceller ec;
    auto out = run(ec, mic, system, true, c.system, c.mic);
    for (auto [from, to] : nearTurns)
      EXPECT_GT(testsupport::powerRatioDb(out, near, sec(from), sec(to)), -3)
          << c.name << ": near-end turn at " << from << " s (echo delay " << ec.alignedDelay() << ")";
  }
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
