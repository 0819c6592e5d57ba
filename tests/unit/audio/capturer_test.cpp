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

// A CombinedCapturer over scripted inputs; each tick() moves the clock 100 ms
// and returns the chunk the mixer emitted for it.
struct MixerHarness {
  explicit MixerHarness(std::size_t outCapacity = 64) : out(outCapacity) {
    std::tie(runCtx, cancelRun) = core::withCancel(core::Context());
    cc.System = system;
    cc.Mic = mic;
    cc.MicMuted = &muted;
    cc.clock = &clock;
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
    clock.waitForSleeper();
    clock.advance(100ms);
    auto [ctx, cancel] = core::withTimeout(core::Context(), 5s);
    auto c = out.pop(ctx);
    EXPECT_TRUE(c) << "no chunk for the tick";
    return c ? *c : Chunk{};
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
  std::pair<double, double> lastLevels() {
    std::lock_guard lock(levelsMu);
    return levels.back();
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
  core::Context runCtx;
  core::Canceler cancelRun;
  core::Status result;
  std::jthread runner;
};

TEST(Mixer, EmitsOneChunkPerHundredMillisecondTickWithSilenceForMissingInput) {
  MixerHarness m;
  m.start();
  m.system->feed(pcm(1600, 1000));
  m.system->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(1000));
  auto silent = m.tick();
  EXPECT_EQ(silent.size(), audio::kChunkBytes);
  EXPECT_THAT(samples(silent), Each(0)) << "nothing pending on either input";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.tick().size(), audio::kChunkBytes);
  EXPECT_EQ(m.out.size(), 0u) << "no chunk without a tick";
  EXPECT_GE(m.clock.sleeps().size(), 5u);
  EXPECT_THAT(m.clock.sleeps(), Each(core::Duration(100ms)));
  EXPECT_EQ(m.levelCalls(), 5u);
  EXPECT_TRUE(m.finish()) << "cancellation ends Run without error";
}

TEST(Mixer, TicksMissedWhileTheReceiverIsSlowAreSkippedNotQueued) {
  MixerHarness m(1);
  m.start();
  for (int i = 0; i < 3; ++i) {  // ticks at 100, 200, 300 ms; the mixer blocks on the full output
    m.clock.waitForSleeper();
    m.clock.advance(100ms);
  }
  m.clock.advance(500ms);  // 800 ms: four more ticks are due while nobody takes them
  auto [ctx, cancel] = core::withTimeout(core::Context(), 5s);
  ASSERT_TRUE(m.out.pop(ctx));
  ASSERT_TRUE(m.out.pop(ctx));
  ASSERT_TRUE(m.out.pop(ctx));
  m.clock.waitForSleeper();
  EXPECT_EQ(m.out.size(), 0u) << "only the one waiting tick was delivered";
  EXPECT_EQ(m.clock.sleeps().back(), core::Duration(100ms)) << "the next tick keeps the 100 ms grid";
  m.clock.advance(100ms);
  EXPECT_TRUE(m.out.pop(ctx)) << "ticking resumes at 900 ms";
}

TEST(Mixer, PartialInputWaitsUntilAWholeFrameIsPending) {
  MixerHarness m;
  m.start();
  m.system->feed(pcm(1000, 500));
  m.system->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(0));
  m.system->feed(pcm(600, 500));
  m.system->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(500));
}

// The run ends with audio the ticks have not reached: a backlog, a partial frame,
// and a frame the full receiver has not taken yet. All of it is handed over, in
// order, the partial frame padded with silence.
TEST(Mixer, EndingTheRunHandsOverWhatIsStillPendingInOrder) {
  MixerHarness m(1);
  m.start();
  for (int16_t v : {1000, 2000, 3000}) m.system->feed(pcm(1600, v));
  m.system->feed(pcm(800, 4000));
  m.system->waitDone();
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
  m.mic->feed(pcm(1600, 3000));
  m.mic->waitDone();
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
  for (int i = 0; i < 3; ++i) m.mic->feed(pcm(1600, 3000));
  m.mic->waitDone();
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
    m.mic->feed(pcm(1600, c.in));
    m.mic->waitDone();
    EXPECT_THAT(samples(m.tick()), Each(c.want)) << c.gain << " x " << c.in;
  }
}

TEST(Mixer, MixesOnlyActiveInputs) {
  MixerHarness m;
  m.start();
  m.system->feed(pcm(1600, 1000));
  m.mic->feed(pcm(1600, 150));
  m.system->waitDone();
  m.mic->waitDone();
  EXPECT_THAT(samples(m.tick()), Each(1000)) << "a microphone inside the quiet band is dropped";
  m.system->feed(pcm(1600, 1000));
  m.mic->feed(pcm(1600, 32000));
  m.system->waitDone();
  m.mic->waitDone();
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
    core::Status push(const core::Context&, Chunk) override { throw std::runtime_error("receiver gone"); }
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
    cc.System = std::make_shared<ScriptedCapturer>();
    cc.Mic = std::make_shared<ScriptedCapturer>();
    cc.clock = &clock;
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
