// Capturers over fake sources: chunking, the 100 ms mixer with a manual clock,
// microphone fallback, the failure table, the session capturer and the source list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/capture_backlog.hpp"
#include "audio/capturer.hpp"
#include "audio/sources.hpp"
#include "fakes.hpp"
#include "log_capture.hpp"

using audio::Chunk;
using audiotest::FakeFacility;
using audiotest::FakeSource;
using audiotest::ManualClock;
using audiotest::pcm;
using audiotest::pcmOf;
using audiotest::samples;
using audiotest::ScriptedCapturer;
using testing::Each;
using testsupport::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

Chunk ramp(std::size_t bytes) {
  Chunk c(bytes);
  for (std::size_t i = 0; i < bytes; ++i) c[i] = static_cast<uint8_t>(i * 7 + 3);
  return c;
}

std::unique_ptr<FakeSource> sourceWith(std::vector<std::vector<uint8_t>> buffers) {
  auto s = std::make_unique<FakeSource>();
  for (auto& b : buffers) s->buffers.push_back(std::move(b));
  return s;
}

audio::SourceFactory factoryOf(std::unique_ptr<FakeSource> src) {
  auto shared = std::make_shared<std::unique_ptr<FakeSource>>(std::move(src));
  return [shared](const core::Context&) -> core::Result<std::unique_ptr<audio::CaptureSource>> {
    return std::unique_ptr<audio::CaptureSource>(std::move(*shared));
  };
}

std::vector<Chunk> drain(audio::ChunkQueue& q) {
  std::vector<Chunk> out;
  while (auto c = q.tryPop()) out.push_back(std::move(*c));
  return out;
}

}  // namespace

TEST(StreamCapturer, CutsBuffersIntoFixedChunksCarryingTheRemainder) {
  auto input = ramp(4000 * 4);
  std::vector<std::vector<uint8_t>> buffers;
  for (int i = 0; i < 4; ++i) buffers.emplace_back(input.begin() + i * 4000, input.begin() + (i + 1) * 4000);
  bool closed = false;
  auto src = sourceWith(buffers);
  src->closedFlag = &closed;
  std::vector<double> levels;
  audio::streamCapturer c;
  c.label = "system";
  c.build = factoryOf(std::move(src));
  c.onLevel = [&](double l) { levels.push_back(l); };
  audio::ChunkQueue out(64);

  ASSERT_TRUE(c.Run(core::Context(), out));
  auto chunks = drain(out);
  ASSERT_EQ(chunks.size(), 5u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].size(), audio::kChunkBytes);
    EXPECT_TRUE(std::equal(chunks[i].begin(), chunks[i].end(), input.begin() + i * audio::kChunkBytes)) << i;
  }
  ASSERT_EQ(levels.size(), 5u);
  EXPECT_DOUBLE_EQ(levels[0], audio::Level(chunks[0]));
  EXPECT_TRUE(closed) << "the source is closed when Run returns";
  EXPECT_FALSE(out.closed()) << "Run never closes the caller's queue";
}

TEST(StreamCapturer, ConvertsRateAndDownmixesToMono) {
  auto src = std::make_unique<FakeSource>();
  src->fmt = {48000, 2, 32, true};
  std::vector<uint8_t> buf(4800 * 2 * 4);  // 100 ms of stereo float at 0.5
  for (std::size_t i = 0; i < buf.size() / 4; ++i) {
    float v = 0.5f;
    std::memcpy(buf.data() + 4 * i, &v, 4);
  }
  src->buffers = {buf, buf};
  audio::streamCapturer c;
  c.build = factoryOf(std::move(src));
  audio::ChunkQueue out(8);
  ASSERT_TRUE(c.Run(core::Context(), out));
  auto chunks = drain(out);
  ASSERT_EQ(chunks.size(), 2u) << "200 ms at 16 kHz";
  for (auto& c : chunks) EXPECT_THAT(samples(c), Each(16384));
}

TEST(StreamCapturer, EndsWithTheSourcesOwnErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> setup;
    std::optional<std::string> want;  // nullopt: Run returns no error
  };
  Case cases[] = {
      {"queue ends with an error", [](FakeSource& s) { s.endError = core::Error("device unplugged"); },
       "device unplugged"},
      {"queue ends without error", [](FakeSource&) {}, std::nullopt},
      {"start fails", [](FakeSource& s) { s.startError = core::Error("busy"); }, "busy"},
      {"buffer cannot be down-mixed",
       [](FakeSource& s) {
         s.fmt = {16000, 2, 16, false};
         s.buffers = {{1, 2, 3}};
       },
       "odd PCM byte length 3"},
  };
  for (auto& c : cases) {
    auto src = std::make_unique<FakeSource>();
    bool closed = false;
    src->closedFlag = &closed;
    c.setup(*src);
    audio::streamCapturer cap;
    cap.build = factoryOf(std::move(src));
    audio::ChunkQueue out(8);
    auto st = cap.Run(core::Context(), out);
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
    }
    EXPECT_TRUE(closed) << c.name;
  }

  audio::streamCapturer failing;
  failing.build = [](const core::Context&) -> core::Result<std::unique_ptr<audio::CaptureSource>> {
    return core::fail("no such device");
  };
  audio::ChunkQueue out(8);
  EXPECT_EQ(failing.Run(core::Context(), out).error().message(), "no such device");
}

TEST(StreamCapturer, CancellationEndsRunWithoutError) {
  auto src = std::make_unique<FakeSource>();
  src->holdOpen = true;
  audio::streamCapturer c;
  c.build = factoryOf(std::move(src));
  audio::ChunkQueue out(8);
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::jthread run([&] { EXPECT_TRUE(c.Run(ctx, out)); });
  cancel();
}

// A stop while the receiver is full: the chunk it cut short and the audio short of a
// whole chunk are handed over after the chunks before them, in order.
TEST(StreamCapturer, WhatAStopLeavesIsHandedOver) {
  auto input = ramp(3 * audio::kChunkBytes + 800);
  auto src = sourceWith({input});
  src->holdOpen = true;
  audio::streamCapturer c;
  c.build = factoryOf(std::move(src));
  audio::ChunkQueue out(1);
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::atomic<bool> ended{false};
  std::jthread run([&] {
    EXPECT_TRUE(c.Run(ctx, out));
    ended = true;
  });
  while (out.size() == 0) std::this_thread::sleep_for(1ms);
  cancel();  // the second chunk waits for room, or is about to
  Chunk all;
  for (bool last = false; !last;) {
    last = ended;  // one more round after the run has ended
    while (auto chunk = out.tryPop()) all.insert(all.end(), chunk->begin(), chunk->end());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(all, input);
}

// A CombinedCapturer over scripted inputs on a manual clock; each tick() moves the
// clock 100 ms and returns the chunk the mixer emitted for it (inputs fed in step
// come out a frame a tick, as their capture time comes).
struct MixerHarness {
  explicit MixerHarness(std::size_t outCapacity = 64) : out(outCapacity) {
    std::tie(runCtx, cancelRun) = core::withCancel(core::Context());
    cc.System = system;
    cc.Mic = mic;
    cc.MicMuted = &muted;
    cc.clock = &clock;
    cc.captureClock = [this] { return audio::CaptureTime(clock.now().time_since_epoch()); };
    cc.OnLevels = [this](double s, double m) {
      std::lock_guard lock(levelsMu);
      levels.emplace_back(s, m);
    };
  }
  ~MixerHarness() { finish(); }
  void start() {
    runner = std::jthread([this] { result = cc.Run(runCtx, out); });
  }
  Chunk tick() {
    advance(1);
    return next();
  }
  void advance(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      clock.waitForSleeper();
      clock.advance(100ms);
    }
  }
  Chunk next(std::chrono::milliseconds within = 5s) {
    auto [ctx, cancel] = core::withTimeout(core::Context(), within);
    levelsWanted = levelCalls() + 1;
    auto c = out.pop(ctx);
    EXPECT_TRUE(c) << "no chunk came";
    return c ? *c : Chunk{};
  }
  // Feeds both inputs a frame each, in step.
  void feed(Chunk systemFrame, Chunk micFrame) {
    system->feed(std::move(systemFrame));
    mic->feed(std::move(micFrame));
    system->waitDone();
    mic->waitDone();
  }
  // Cancels Run and returns its result.
  core::Status finish() {
    cancelRun();
    if (runner.joinable()) runner.join();
    return result;
  }
  // Run's result once it has ended on its own.
  core::Status ended() {
    runner.join();
    return result;
  }
  // The levels of the last chunk taken: the mixer reports them after handing it over.
  std::pair<double, double> lastLevels() {
    for (auto until = core::SteadyClock::now() + 2s; levelCalls() < levelsWanted && core::SteadyClock::now() < until;)
      std::this_thread::sleep_for(1ms);
    std::lock_guard lock(levelsMu);
    EXPECT_FALSE(levels.empty()) << "no levels reported";
    return levels.empty() ? std::pair{-1.0, -1.0} : levels.back();
  }
  std::size_t levelCalls() {
    std::lock_guard lock(levelsMu);
    return levels.size();
  }

  std::shared_ptr<ScriptedCapturer> system = std::make_shared<ScriptedCapturer>();
  std::shared_ptr<ScriptedCapturer> mic = std::make_shared<ScriptedCapturer>();
  std::atomic<bool> muted{false};
  ManualClock clock;
  audio::CombinedCapturer cc;
  audio::ChunkQueue out;
  std::mutex levelsMu;
  std::vector<std::pair<double, double>> levels;
  std::size_t levelsWanted = 0;
  core::Context runCtx;
  core::Canceler cancelRun;
  core::Status result;
  std::jthread runner;
};

// Frames are taken from both inputs at the same capture time, whenever each
// input's audio arrives; a frame goes out once both have delivered it.
TEST(Mixer, InputsAreMixedInStepByCaptureTime) {
  MixerHarness m;
  m.start();
  for (int16_t v : {1000, 2000, 3000}) m.system->feed(pcm(1600, v));
  m.mic->feedAt(pcm(1600, 500), audiotest::kCaptureStart + 100ms);  // the microphone starts a frame later
  m.system->waitDone();
  m.mic->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(1000)) << "before the microphone's first sample";
  EXPECT_THAT(samples(m.tick()), Each(2500));
  m.advance(1);
  m.mic->feed(pcm(1600, 700));
  EXPECT_THAT(samples(m.next()), Each(3700)) << "the third frame waited for the microphone";
  EXPECT_THAT(m.clock.sleeps(), Each(core::Duration(100ms)));
  EXPECT_TRUE(m.finish()) << "cancellation ends Run without error";
}

// An input that delivers nothing holds its frames back for a while: audio arriving
// within that wait still goes in where it was captured. Then it is mixed as silence.
TEST(Mixer, AnInputThatDeliversNothingIsWaitedForThenMixedAsSilence) {
  MixerHarness m;
  m.start();
  m.system->feed(pcm(1600, 1000));
  m.system->waitDone();
  m.advance(10);
  m.mic->feed(pcm(1600, 3000));  // a second late
  EXPECT_THAT(samples(m.next()), Each(4000));
  m.system->feed(pcm(1600, 1000));
  m.system->waitDone();
  m.advance(16);  // 2.6 s: the microphone's second frame is 2.4 s overdue
  auto [ctx, cancel] = core::withTimeout(core::Context(), 100ms);
  EXPECT_FALSE(m.out.pop(ctx)) << "mixed without the microphone before its wait was up";
  EXPECT_THAT(samples(m.tick()), Each(1000)) << "2.7 s: mixed with a silent microphone";
  EXPECT_THAT(samples(m.tick()), Each(0)) << "nothing from either input: silence, a frame a tick";
}

// The process stopped for 20 s: the sound server kept the first 2 s of system audio
// and 5 s of the microphone for it, and lost the rest (the capturer hands that over
// as silence). When it continues, all of it comes at once and is mixed in step,
// without waiting for the clock, so the mix is back on time at once.
TEST(Mixer, AStoppedProcessIsCaughtUpInStepByCaptureTime) {
  MixerHarness m(512);
  m.start();
  for (int i = 0; i < 3; ++i) m.feed(pcm(1600, 300), pcm(1600, 300));
  for (int i = 0; i < 3; ++i) EXPECT_THAT(samples(m.tick()), Each(600));
  m.clock.waitForSleeper();
  m.clock.advance(20s);  // the stop: 20.3 s
  auto inputBacklog = [](ScriptedCapturer& in, int kept, int16_t v) {
    for (int i = 0; i < 200; ++i) in.feed(pcm(1600, i < kept ? v : 0));
    in.feed(pcm(1600, v));  // captured after it continued
    in.waitDone();
  };
  std::jthread system([&] { inputBacklog(*m.system, 20, 1000); });
  std::jthread mic([&] { inputBacklog(*m.mic, 50, 2000); });
  std::vector<int16_t> first;
  for (int i = 0; i < 200; ++i) first.push_back(samples(m.next())[0]);
  std::vector<int16_t> want(200, 0);
  std::fill(want.begin(), want.begin() + 50, 2000);
  std::fill(want.begin(), want.begin() + 20, 3000);
  EXPECT_EQ(first, want) << "the backlog, in step, without a tick";
  EXPECT_THAT(samples(m.tick()), Each(3000)) << "20.4 s: the frame captured after it continued";
  EXPECT_EQ(m.out.size(), 0u) << "no more frames than time went by";
}

// A quiet sound server hands over some inputs in bursts (an idle null sink about
// 2 s at once): the other input's audio waits for the burst rather than being
// mixed against silence, so nothing is mixed twice and the mix keeps the clock.
TEST(Mixer, AnInputDeliveringInBurstsIsWaitedFor) {
  MixerHarness m(512);
  m.start();
  std::vector<int16_t> mixed;
  for (int t = 1; t <= 60; ++t) {
    m.mic->feed(pcm(1600, 300));
    m.mic->waitDone();
    if (t % 20 == 0) {
      for (int i = 0; i < 20; ++i) m.system->feed(pcm(1600, 1000));
      m.system->waitDone();
    }
    m.advance(1);
    if (t % 20 == 0)
      for (int i = 0; i < 20; ++i) mixed.push_back(samples(m.next())[0]);
  }
  EXPECT_THAT(mixed, Each(1300));
  EXPECT_EQ(m.out.size(), 0u);
}

TEST(Mixer, PartialInputWaitsUntilAWholeFrameIsPending) {
  MixerHarness m;
  m.start();
  m.mic->feed(pcm(1600, 0));
  m.system->feed(pcm(1000, 500));
  m.system->waitDone();
  m.advance(1);
  auto [ctx, cancel] = core::withTimeout(core::Context(), 100ms);
  EXPECT_FALSE(m.out.pop(ctx)) << "mixed before the frame was whole";
  m.system->feed(pcm(600, 500));
  EXPECT_THAT(samples(m.next()), Each(500));
}

// The run ends with audio the ticks have not reached: a backlog, a partial frame,
// and a frame the full receiver has not taken yet. All of it is handed over, in
// order, the partial frame padded with silence.
TEST(Mixer, EndingTheRunHandsOverWhatIsStillPendingInOrder) {
  MixerHarness m(1);
  m.start();
  // A silent microphone in step: the frames go out as their time comes, whenever the
  // mixer learns of an input's end.
  for (int16_t v : {1000, 2000, 3000}) m.feed(pcm(1600, v), pcm(1600, 0));
  m.system->feed(pcm(800, 4000));
  m.mic->feed(pcm(800, 0));
  m.system->waitDone();
  m.mic->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(1000));
  for (int i = 0; i < 2; ++i) {  // 2000 fills the receiver; 3000 waits for room or is still pending
    m.clock.waitForSleeper();
    m.clock.advance(100ms);
  }
  std::jthread stopper([&] { EXPECT_TRUE(m.finish()); });
  auto [ctx, cancel] = core::withTimeout(core::Context(), 5s);
  std::vector<std::vector<int16_t>> got;
  for (int i = 0; i < 3; ++i) {
    auto c = m.out.pop(ctx);
    ASSERT_TRUE(c) << "chunk " << i << " never handed over";
    got.push_back(samples(*c));
  }
  stopper.join();
  EXPECT_THAT(got[0], Each(2000));
  EXPECT_THAT(got[1], Each(3000));
  auto last = pcm(800, 4000);
  last.resize(audio::kChunkBytes, 0);
  EXPECT_EQ(got[2], samples(last));
  EXPECT_EQ(m.out.size(), 0u);
}

TEST(Mixer, ReducingEchoTheMicrophonesLastMomentsStillComeOut) {
  MixerHarness m;
  std::atomic<bool> reduce{true};
  m.cc.ReduceEcho = &reduce;
  m.start();
  m.feed(pcm(1600, 0), pcm(1600, 3000));
  std::size_t heard = 0;
  auto count = [&](const Chunk& c) {
    for (auto v : samples(c)) heard += v == 3000;
  };
  count(m.tick());
  EXPECT_EQ(heard, 0u) << "the canceller holds the microphone back";
  EXPECT_TRUE(m.finish());
  while (auto c = m.out.tryPop()) count(*c);
  EXPECT_EQ(heard, 1600u);
}

TEST(Mixer, MuteSilencesTheMicrophoneFromTheNextTick) {
  MixerHarness m;
  m.start();
  for (int i = 0; i < 3; ++i) m.feed(pcm(1600, 0), pcm(1600, 3000));
  EXPECT_THAT(samples(m.tick()), Each(3000));
  EXPECT_GT(m.lastLevels().second, 0);
  m.muted = true;
  EXPECT_THAT(samples(m.tick()), Each(0));
  EXPECT_EQ(m.lastLevels().second, 0) << "the muted microphone reports no level";
  m.muted = false;
  EXPECT_THAT(samples(m.tick()), Each(3000));
}

TEST(Mixer, GainScalesTheMicrophoneAndClamps) {
  struct Case {
    double gain;
    int16_t in;
    int16_t want;
  };
  for (auto c : {Case{4, 10000, 32767}, Case{4, -9000, -32768}, Case{0.5, 3000, 1500}, Case{0.5, -3001, -1500},
                 Case{0, 5000, 5000}, Case{-2, 5000, 5000}}) {
    MixerHarness m;
    m.cc.MicGain = c.gain;
    m.start();
    m.feed(pcm(1600, 0), pcm(1600, c.in));
    EXPECT_THAT(samples(m.tick()), Each(c.want)) << c.gain << " x " << c.in;
  }
}

TEST(Mixer, MixesOnlyActiveInputs) {
  MixerHarness m;
  m.start();
  m.feed(pcm(1600, 1000), pcm(1600, 150));
  EXPECT_THAT(samples(m.tick()), Each(1000)) << "a microphone inside the quiet band is dropped";
  m.feed(pcm(1600, 1000), pcm(1600, 32000));
  EXPECT_THAT(samples(m.tick()), Each(32767));
}

TEST(Mixer, LosingTheMicrophoneWarnsOnceAndKeepsSystemAudio) {
  struct Case {
    const char* name;
    std::function<void(MixerHarness&)> lose;
  };
  Case cases[] = {
      {"microphone fails", [](MixerHarness& m) { m.mic->fail(core::Error("device not found")); }},
      {"microphone stops", [](MixerHarness& m) { m.mic->stop(); }},
      {"microphone not configured", [](MixerHarness& m) { m.cc.Mic = nullptr; }},
  };
  for (auto& c : cases) {
    LogCapture logs;
    MixerHarness m;
    m.mic->feed(pcm(1600, 2000));
    c.lose(m);
    m.start();
    if (m.cc.Mic) m.mic->waitDone();
    const std::string warning = "microphone unavailable; continuing with system audio only";
    // The input task may be scheduled late; tick until the mixer has noticed.
    for (int i = 0; i < 100 && logs.count(warning) == 0; ++i) {
      m.system->feed(pcm(1600, 1000));
      m.system->waitDone();
      EXPECT_THAT(samples(m.tick()), testing::AnyOf(Each(1000), Each(3000))) << c.name;
    }
    for (int i = 0; i < 4; ++i) {
      m.system->feed(pcm(1600, 1000));
      m.system->waitDone();
      // Bytes the microphone delivered before it went are still used up first.
      if (i == 0) EXPECT_THAT(samples(m.tick()), testing::AnyOf(Each(1000), Each(3000))) << c.name;
      else EXPECT_THAT(samples(m.tick()), Each(1000)) << c.name << ": system audio alone once the microphone is gone";
    }
    EXPECT_TRUE(m.finish()) << c.name;
    EXPECT_EQ(logs.count(warning), 1) << c.name;
  }
}

TEST(Mixer, SystemAudioEndingEndsRun) {
  struct Case {
    const char* name;
    std::function<void(MixerHarness&)> end;
    const char* want;
  };
  Case cases[] = {
      {"fails", [](MixerHarness& m) { m.system->fail(core::Error("stream died")); },
       "system audio capture: stream died"},
      {"stops", [](MixerHarness& m) { m.system->stop(); }, "system audio capture stopped unexpectedly"},
      {"not configured", [](MixerHarness& m) { m.cc.System = nullptr; },
       "system audio capture: capturer not configured"},
  };
  for (auto& c : cases) {
    MixerHarness m;
    c.end(m);
    m.start();
    auto st = m.ended();
    ASSERT_FALSE(st) << c.name;
    // Whether the mixer was waiting or busy when the error arrived decides the prefix.
    EXPECT_THAT(st.error().message(),
                testing::AnyOf(std::string(c.want), std::string("system audio capture failed: ") + c.want))
        << c.name;
  }
}

TEST(Mixer, ThrowingLevelCallbackOrReceiverFailsRunInsteadOfHanging) {
  struct ThrowingSink : audio::ChunkSink {
    core::Status push(const core::Context&, Chunk, audio::CaptureTime) override {
      throw std::runtime_error("receiver gone");
    }
  };
  struct Case {
    const char* name;
    bool throwingLevels;
    const char* want;
  } cases[] = {{"level callback throws", true, "report audio levels: meter gone"},
               {"receiver throws", false, "hand off mixed audio: receiver gone"}};
  for (auto& c : cases) {
    ManualClock clock;
    audio::CombinedCapturer cc;
    for (auto* input : {&cc.System, &cc.Mic}) {
      auto scripted = std::make_shared<ScriptedCapturer>();
      scripted->feed(pcm(1600, 100));
      *input = scripted;
    }
    cc.clock = &clock;
    cc.captureClock = [&] { return audio::CaptureTime(clock.now().time_since_epoch()); };
    if (c.throwingLevels) cc.OnLevels = [](double, double) { throw std::runtime_error("meter gone"); };
    audio::ChunkQueue queue(8);
    ThrowingSink throwing;
    std::promise<core::Status> result;
    std::jthread runner([&] {
      result.set_value(c.throwingLevels ? cc.Run(core::Context(), queue) : cc.Run(core::Context(), throwing));
    });
    clock.waitForSleeper();
    clock.advance(100ms);
    auto ended = result.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << c.name << ": Run hangs";
    auto st = ended.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(StreamCapturer, ThrowingLevelCallbackFailsRun) {
  auto src = std::make_unique<FakeSource>();
  src->buffers.push_back(pcm(1600, 100));
  audio::streamCapturer cap;
  cap.build = factoryOf(std::move(src));
  cap.onLevel = [](double) { throw std::runtime_error("meter gone"); };
  audio::ChunkQueue out(8);
  auto st = cap.Run(core::Context(), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "report audio level: meter gone");
}

// Arrival times in, capture times out. A steady stream continues itself, and so
// does the backlog a stopped reader finds arriving faster than real time; fresh
// audio at real-time pace that is still behind the clock after it owes what the way
// lost, as a gap between the two. Buffers behind the clock wait for that verdict.
TEST(CaptureTimes, PlacesBuffersByArrivalAndFindsLostAudio) {
  struct Placed {
    int startMs, gapMs;
    bool operator==(const Placed&) const = default;
  };
  struct Step {
    int arrivedMs, audioMs;
    std::vector<Placed> want;  // the buffers placed on this arrival
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady stream", {{50, 50, {{0, 0}}}, {100, 50, {{50, 0}}}, {170, 50, {{100, 0}}}, {200, 50, {{150, 0}}}}},
      {"a device clock running fast is moved back", {{50, 50, {{0, 0}}}, {100, 80, {{20, 0}}}}},
      {"stopped 20 s, the server kept it all",
       {{50, 50, {{0, 0}}},
        {20050, 3000, {}},
        {20060, 3000, {{50, 0}}},
        {20070, 13950, {{3050, 0}, {6050, 0}}},
        {20120, 50, {{20000, 0}}}}},
      {"stopped 20 s, the server kept 5 s",
       {{50, 50, {{0, 0}}},
        {20050, 2000, {}},
        {20060, 3000, {{50, 0}}},
        {20310, 250, {}},
        {20560, 250, {{2050, 0}, {20060, 15010}, {20310, 0}}},
        {20610, 50, {{20560, 0}}}}},
  };
  for (auto& c : cases) {
    audio::CaptureTimes times;
    const audio::CaptureTime base{1h};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto& s = c.steps[i];
      std::vector<Placed> got;
      for (auto p : times.place(base + std::chrono::milliseconds(s.arrivedMs), std::chrono::milliseconds(s.audioMs)))
        got.push_back({static_cast<int>((p.start - base) / 1ms), static_cast<int>(p.gap / 1ms)});
      EXPECT_EQ(got, s.want) << c.name << ", buffer " << i;
    }
  }
}

TEST(CaptureBacklog, DropsTheOldestBeyondTheLimitAndLogsEachEpisodeOnce) {
  LogCapture logs;
  const std::string dropped = "capture backlog dropped";
  // 1000 bytes a second and a 1 s limit: buffers of 100 bytes are 100 ms each.
  audio::CaptureBacklog backlog("test.monitor", 1000, 1s);
  auto takeAll = [&] {
    std::vector<uint8_t> firsts;
    while (auto b = backlog.take()) firsts.push_back(b->front());
    return firsts;
  };
  for (uint8_t i = 0; i < 8; ++i) backlog.push(std::vector<uint8_t>(100, i));
  EXPECT_EQ(takeAll().size(), 8u);
  EXPECT_EQ(logs.count(dropped), 0) << "nothing lost within the limit";

  for (uint8_t i = 0; i < 15; ++i) backlog.push(std::vector<uint8_t>(100, i));
  EXPECT_EQ(logs.count(dropped), 0) << "logged once the reader has caught up, with the whole amount";
  auto kept = takeAll();
  EXPECT_EQ(kept.front(), 5) << "the oldest went first";
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_EQ(logs.count(dropped), 1);

  for (uint8_t i = 0; i < 12; ++i) backlog.push(std::vector<uint8_t>(100, i));
  backlog.finish();  // the source closes before the reader caught up
  EXPECT_EQ(logs.count(dropped), 2) << "a second episode is a second line";
  auto lines = logs.lines(dropped);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["dropped_ms"], 500);
  EXPECT_EQ(lines[0]["dropped_bytes"], 500);
  EXPECT_EQ(lines[0]["device"], "test.monitor");
  EXPECT_EQ(lines[1]["dropped_ms"], 200);
}

TEST(SessionCapturer, SystemOnlyWithoutAMicrophoneNameAndCombinedWithOne) {
  FakeFacility facility;
  std::vector<std::pair<double, double>> seen;
  auto single = audio::NewSessionCapturer(
      {.systemSource = "@DEFAULT_SYSTEM@", .onLevels = [&](double s, double m) { seen.emplace_back(s, m); }},
      facility);
  auto* stream = dynamic_cast<audio::streamCapturer*>(single.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->label, "system");
  EXPECT_EQ(stream->sampleRate, 16000);
  stream->onLevel(0.25);
  EXPECT_THAT(seen, ElementsAre(std::pair(0.25, 0.0)));

  for (auto [gain, want] : {std::pair{0.0, 4.0}, {-1.0, 4.0}, {2.5, 2.5}}) {
    std::atomic<bool> muted{false};
    auto c = audio::NewSessionCapturer({.systemSource = "", .micSource = "USB", .micMuted = &muted, .micGain = gain},
                                       facility);
    auto* combined = dynamic_cast<audio::CombinedCapturer*>(c.get());
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->MicGain, want);
    EXPECT_EQ(combined->MicMuted, &muted);
    EXPECT_EQ(dynamic_cast<audio::streamCapturer&>(*combined->System).label, "system");
    auto& micStream = dynamic_cast<audio::streamCapturer&>(*combined->Mic);
    EXPECT_EQ(micStream.label, "microphone");
    EXPECT_FALSE(micStream.onLevel);
  }
}

TEST(SessionCapturer, SourceNamesOpenTheDefaultsOrTheNamedDevice) {
  FakeFacility facility;
  facility.deviceList = {{"alsa_input.usb-Blue_Yeti", "Yeti Stereo Microphone", false, false},
                         {"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true, false},
                         {"alsa_output.pci.monitor", "Monitor of Built-in Audio", false, true}};
  core::Context ctx;
  for (auto name : {"", "  @DEFAULT_SYSTEM@ ", "@DEFAULT_MONITOR@", "@DEFAULT_LOOPBACK@", "alsa_output.pci.monitor"})
    ASSERT_TRUE(audio::systemSourceFactory(facility, name)(ctx));
  EXPECT_THAT(facility.systemOpened, ElementsAre("", "", "", "", "alsa_output.pci.monitor"));

  struct Case {
    const char* setting;
    const char* opened;
  };
  for (auto c : {Case{"", ""}, Case{" @DEFAULT_MIC@", ""}, Case{"@DEFAULT_SOURCE@", ""},
                 Case{"alsa_input.usb-Blue_Yeti", "alsa_input.usb-Blue_Yeti"},
                 Case{"built-in audio analog stereo", "alsa_input.pci-0000_00_1f.3.analog-stereo"},
                 Case{"YETI", "alsa_input.usb-Blue_Yeti"}}) {
    facility.micOpened.clear();
    ASSERT_TRUE(audio::micSourceFactory(facility, c.setting)(ctx)) << c.setting;
    EXPECT_THAT(facility.micOpened, ElementsAre(c.opened)) << c.setting;
  }
  auto missing = audio::micSourceFactory(facility, "Rode NT-USB")(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), audio::ErrDeviceNotFound()));
  EXPECT_EQ(missing.error().message(), "capture device \"Rode NT-USB\": device not found");
}

TEST(FindCaptureDevice, PrefersIdentifierThenExactNameThenSubstring) {
  std::vector<audio::CaptureDevice> devs = {{"mic-b", "Desk Mic", false, false},
                                            {"Desk Mic", "Other", false, false},
                                            {"mic-c", "desk mic (USB)", false, false}};
  EXPECT_EQ(audio::findCaptureDevice(devs, "Desk Mic")->id, "Desk Mic");
  EXPECT_EQ(audio::findCaptureDevice(devs, "DESK MIC")->id, "mic-b");
  EXPECT_EQ(audio::findCaptureDevice(devs, "(usb)")->id, "mic-c");
  EXPECT_EQ(audio::findCaptureDevice(devs, "webcam"), nullptr);
}

TEST(ListAudioSources, FixedDefaultsThenEveryDevice) {
  FakeFacility facility;
  core::Context ctx;
  auto fixed = core::Json(audio::ListAudioSources(ctx, facility));
  const std::string want =
      R"js([{"name":"@DEFAULT_SYSTEM@","description":"System audio (default output)","isMonitor":true},)js"
      R"js({"name":"@DEFAULT_SOURCE@","description":"Default microphone","isMonitor":false}])js";
  EXPECT_EQ(fixed.dump(), want);

  facility.deviceList = {{"alsa_output.pci.monitor", "Monitor of Built-in Audio", false, true},
                         {"alsa_input.usb", "USB Mic", true, false}};
  auto list = audio::ListAudioSources(ctx, facility);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].name, "alsa_output.pci.monitor");
  EXPECT_EQ(list[2].description, "Monitor of Built-in Audio");
  EXPECT_TRUE(list[2].isMonitor);
  EXPECT_EQ(list[3].name, "alsa_input.usb");
  EXPECT_FALSE(list[3].isMonitor);

  facility.devicesError = core::Error("connection refused");
  EXPECT_EQ(audio::ListAudioSources(ctx, facility).size(), 2u);
}
