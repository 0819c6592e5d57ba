// Real audio through a PulseAudio daemon with null sinks: speech from espeak-ng is
// played into the default output, captured from its monitor, mixed and recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/capturer.hpp"
#include "audio/pulse/pulse_facility.hpp"
#include "audio/recorder.hpp"
#include "audio/sources.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "log_capture.hpp"
#include "pulse_server.hpp"
#include "temp_dir.hpp"

using audiotest::PulseServer;
using namespace std::chrono_literals;

namespace {

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { serverProblem = PulseServer::ensure(); }
  static void TearDownTestSuite() { PulseServer::stop(); }
  void SetUp() override {
    if (serverProblem.empty()) return;
    if (std::getenv("VELMORA_REQUIRE_PULSE"))
      FAIL() << "PulseAudio server unreachable inside the test suite: " << serverProblem;
    GTEST_SKIP() << "no PulseAudio server reachable (" << serverProblem
                 << "); run scripts/test, or set PULSE_SERVER, or install pulseaudio";
  }

  // Speech as a WAV file (about two seconds for a short sentence).
  std::string speech(const std::string& text) {
    auto path = dir.file("speech.wav");
    auto r = core::runCapture(core::Context(), {"espeak-ng", "-w", path, text});
    EXPECT_TRUE(r && r->status.success()) << "espeak-ng failed";
    return path;
  }

  static inline std::string serverProblem;
  testsupport::TempDir dir;
};

// Chunks taken from a running capturer with the steady time each arrived.
struct Capture {
  core::SteadyClock::time_point started;  // when the capturer was run
  std::vector<audio::Chunk> chunks;        // after the first, which captureWhile takes
  std::vector<core::SteadyClock::time_point> at;
};

// A null sink renders its clients' buffers in blocks as long as their latency, so
// players ask for a short one to be heard at once.

// Runs `capturer`, starts `play` once the first chunk is out, and keeps taking
// chunks for `length` or until `enough` holds; every chunk also goes to `sinks`.
// `beforePlay`, when given, runs between the first chunk and the player's start.
Capture captureWhile(audio::Capturer& capturer, core::ProcessOptions play, std::chrono::milliseconds length,
                     const std::vector<audio::SessionRecorder*>& sinks, core::Status& runResult,
                     const std::function<bool(const Capture&)>& enough = {},
                     const std::function<void()>& beforePlay = {}) {
  audio::ChunkQueue q(64);
  auto [ctx, cancel] = core::withCancel(core::Context());
  Capture cap{core::SteadyClock::now()};
  std::jthread runner([&, ctx = ctx] { runResult = capturer.Run(ctx, q); });
  auto first = q.pop(core::withTimeout(ctx, 5s).first);
  EXPECT_TRUE(first) << "no chunk within 5 s";
  if (!first) return cancel(), cap;
  if (beforePlay) beforePlay();
  auto player = core::Process::start(std::move(play));
  EXPECT_TRUE(player) << (player ? "" : player.error().message());
  auto until = core::SteadyClock::now() + length;
  while (core::SteadyClock::now() < until) {
    auto c = q.pop(core::withTimeout(ctx, 5s).first);
    if (!c) break;
    cap.chunks.push_back(std::move(*c));
    cap.at.push_back(core::SteadyClock::now());
    for (auto* s : sinks) EXPECT_TRUE(s->Write(cap.chunks.back()));
    if (enough && enough(cap)) break;
  }
  cancel();
  return cap;
}

double ffprobeDuration(const std::string& path) {
  auto r = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1", path});
  if (!r || !r->status.success()) return -1;
  return std::stod(r->out);
}

// A second output, as a headset plugged in mid-interview adds; removed again, with
// the daemon's defaults restored, when the test ends.
struct SecondOutput {
  SecondOutput() {
    auto r = core::runCapture(core::Context(), {"pactl", "load-module", "module-null-sink", "sink_name=velmora_headset",
                                                "rate=48000", "sink_properties=device.description=Velmora_headset"});
    EXPECT_TRUE(r && r->status.success()) << "load a second null sink";
    if (r && r->status.success()) module = core::trim(r->out);
  }
  ~SecondOutput() {
    EXPECT_TRUE(PulseServer::run("pactl set-default-sink velmora_null && pactl set-default-source velmora_mic.monitor"));
    if (!module.empty()) EXPECT_TRUE(PulseServer::run("pactl unload-module " + module));
  }
  std::string module;
};

// The loudest buffer `src` delivers (16-bit mono) until ctx ends.
double loudestUntil(const core::Context& ctx, audio::CaptureSource& src) {
  double loudest = 0;
  for (auto buf = src.next(ctx); buf && *buf; buf = src.next(ctx)) loudest = std::max(loudest, audio::Level(**buf));
  return loudest;
}

uint32_t u32At(const std::string& s, std::size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}

}  // namespace

TEST_F(PulseCapture, SpeechOnTheDefaultOutputIsCapturedPacedAndRecorded) {
  auto wav = speech("Hello, I use it in the evening.");
  testsupport::LogCapture logs;
  std::mutex levelsMu;
  std::vector<double> systemLevels;
  auto capturer = audio::NewSessionCapturer({.systemSource = "@DEFAULT_MONITOR@",
                                             .micSource = "no such microphone anywhere",
                                             .onLevels = [&](double s, double) {
                                               std::lock_guard lock(levelsMu);
                                               systemLevels.push_back(s);
                                             }});
  auto wavRec = audio::WAVRecorder::Open(dir.file("call_1.wav"), 16000).value();
  auto oggRec = audio::OggRecorder::Open(dir.file("call_1.ogg"), 16000, "").value();

  core::Status result;
  auto cap = captureWhile(*capturer, {.argv = {"paplay", "--latency-msec=50", wav}}, 6s, {wavRec.get(), oggRec.get()},
                          result, [heard = false](const Capture& c) mutable {
                            heard = heard || audio::Level(c.chunks.back()) > 0.01;
                            return heard && c.chunks.size() >= 20;
                          });
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_GE(cap.chunks.size(), 15u);
  for (auto& c : cap.chunks) ASSERT_EQ(c.size(), audio::kChunkBytes);

  // The mix follows capture time, a chunk per 100 ms: never ahead of the clock, and
  // behind it by no more than an input is waited for (the null sink delivers in bursts).
  double ran = std::chrono::duration<double>(cap.at.back() - cap.started).count();
  double mixed = static_cast<double>(cap.chunks.size() + 1) * 0.1;
  EXPECT_LE(mixed, ran + 0.1) << cap.chunks.size() + 1 << " chunks in " << ran << " s";
  EXPECT_GE(mixed, ran - 2.6) << cap.chunks.size() + 1 << " chunks in " << ran << " s";
  double loudest = 0;
  for (auto& c : cap.chunks) loudest = std::max(loudest, audio::Level(c));
  EXPECT_GT(loudest, 0.01) << "the speech reached the capture";
  {
    std::lock_guard lock(levelsMu);
    EXPECT_GT(*std::max_element(systemLevels.begin(), systemLevels.end()), 0.01);
  }
  EXPECT_EQ(logs.count("microphone unavailable; continuing with system audio only"), 1);

  double captured = static_cast<double>(cap.chunks.size()) * 0.1;
  ASSERT_TRUE(wavRec->Close());
  ASSERT_TRUE(oggRec->Close());
  EXPECT_DOUBLE_EQ(oggRec->AudioSeconds(), captured);
  EXPECT_NEAR(ffprobeDuration(dir.file("call_1.ogg")), captured, 0.3);

  auto file = core::readFile(dir.file("call_1.wav")).value();
  uint32_t data = static_cast<uint32_t>(cap.chunks.size() * audio::kChunkBytes);
  ASSERT_EQ(file.size(), 44 + data);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32At(file, 4), data + 36);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32At(file, 24), 16000u);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(u32At(file, 40), data);
  EXPECT_NEAR(ffprobeDuration(dir.file("call_1.wav")), captured, 0.01);
}

TEST_F(PulseCapture, MicrophoneFoundByNameIsMixedWithSilentSystemAudio) {
  auto wav = speech("Testing the microphone.");
  std::mutex levelsMu;
  double loudestMic = 0, loudestSystem = 0;
  // The second null sink's monitor is the microphone; its description holds the name.
  auto capturer = audio::NewSessionCapturer({.systemSource = "",
                                             .micSource = "velmora_test_MICROPHONE",
                                             .onLevels = [&](double s, double m) {
                                               std::lock_guard lock(levelsMu);
                                               loudestSystem = std::max(loudestSystem, s);
                                               loudestMic = std::max(loudestMic, m);
                                             },
                                             .micGain = 1});
  core::Status result;
  auto cap = captureWhile(*capturer, {.argv = {"paplay", "--latency-msec=50", "-d", "velmora_mic", wav}}, 4s, {}, result,
                          [](const Capture& c) { return audio::Level(c.chunks.back()) > 0.01; });
  EXPECT_TRUE(result);
  std::lock_guard lock(levelsMu);
  EXPECT_GT(loudestMic, 0.01);
  EXPECT_EQ(loudestSystem, 0) << "nothing played on the default output";
  double loudest = 0;
  for (auto& c : cap.chunks) loudest = std::max(loudest, audio::Level(c));
  EXPECT_GT(loudest, 0.01) << "the microphone is in the mix";
}

TEST_F(PulseCapture, SystemAudioFollowsTheDefaultOutputWhenTheUserSwitchesIt) {
  SecondOutput headset;
  auto wav = speech("The headset is plugged in now.");
  testsupport::LogCapture logs;
  auto capturer = audio::NewSessionCapturer({.systemSource = "@DEFAULT_SYSTEM@"});
  core::Status result;
  auto cap = captureWhile(
      *capturer, {.argv = {"paplay", "--latency-msec=50", "-d", "velmora_headset", wav}}, 5s, {}, result,
      [](const Capture& c) { return audio::Level(c.chunks.back()) > 0.01; },
      [] { EXPECT_TRUE(PulseServer::run("pactl set-default-sink velmora_headset")); });
  EXPECT_TRUE(result) << result.error().message();
  double loudest = 0;
  for (auto& c : cap.chunks) loudest = std::max(loudest, audio::Level(c));
  EXPECT_GT(loudest, 0.01) << "speech played into the new default output is captured";
  EXPECT_EQ(logs.count("capture moved to the default device"), 1);
}

// A microphone that is a source of its own (not an output's monitor), as a
// headset's is; unloaded with the test.
struct InputDevice {
  explicit InputDevice(const std::string& name, const std::string& master) {
    auto r = core::runCapture(core::Context(), {"pactl", "load-module", "module-remap-source", "master=" + master,
                                                "source_name=" + name});
    EXPECT_TRUE(r && r->status.success()) << "load the input " << name;
    if (r && r->status.success()) module = core::trim(r->out);
  }
  ~InputDevice() {
    if (!module.empty()) EXPECT_TRUE(PulseServer::run("pactl unload-module " + module));
  }
  std::string module;
};

TEST_F(PulseCapture, DefaultMicrophoneFollowsTheDefaultInputWhileANamedOneStaysPinned) {
  SecondOutput headset;
  InputDevice laptopMic("velmora_laptop_mic", "velmora_mic.monitor");
  InputDevice headsetMic("velmora_headset_mic", "velmora_headset.monitor");
  ASSERT_TRUE(PulseServer::run("pactl set-default-source velmora_laptop_mic"));
  auto wav = speech("Testing the new microphone.");
  audio::pulse::PulseFacility facility;
  auto [ctx, cancel] = core::withTimeout(core::Context(), 10s);
  auto following = facility.openMicrophone(ctx, "").value();
  auto pinned = facility.openMicrophone(ctx, "velmora_laptop_mic").value();
  ASSERT_TRUE(following->start(ctx));
  ASSERT_TRUE(pinned->start(ctx));
  ASSERT_TRUE(PulseServer::run("pactl set-default-source velmora_headset_mic"));

  auto [listening, stopListening] = core::withCancel(ctx);
  double followingLoudest = 0, pinnedLoudest = 0;
  {
    std::jthread a([&, c = listening] { followingLoudest = loudestUntil(c, *following); });
    std::jthread b([&, c = listening] { pinnedLoudest = loudestUntil(c, *pinned); });
    auto player = core::Process::start({.argv = {"paplay", "--latency-msec=50", "-d", "velmora_headset", wav}});
    ASSERT_TRUE(player);
    EXPECT_TRUE(player->wait(ctx));
    stopListening();
  }
  EXPECT_GT(followingLoudest, 0.01) << "the default microphone moved to the new default input";
  EXPECT_EQ(pinnedLoudest, 0) << "a microphone chosen by name stays where it is";
  following.reset();
  pinned.reset();
}

// A headset's microphone unplugged mid-capture (its module unloaded): the mix goes
// on with the system audio, the loss is told at once, and the microphone is heard
// again: one chosen by name once it is plugged back in, the default one at once on
// the new default input. A device that stops delivering (suspended) is told as well.
TEST_F(PulseCapture, AMicrophoneThatGoesAndComesBackIsToldAndHeardAgain) {
  using audio::InputCondition;
  struct Case {
    const char* micSource;
    bool chosenByName;
  } cases[] = {{"velmora_headset_mic", true}, {"@DEFAULT_SOURCE@", false}};
  auto wav = speech("Testing the microphone again.");
  for (auto& c : cases) {
    SCOPED_TRACE(c.micSource);
    SecondOutput headsetSink;
    auto headset = std::make_unique<InputDevice>("velmora_headset_mic", "velmora_headset.monitor");
    ASSERT_TRUE(PulseServer::run("pactl set-default-source velmora_headset_mic"));
    std::mutex mu;
    std::vector<InputCondition> told;
    std::vector<double> levels;  // every mixed chunk's, as it comes
    auto toldSoFar = [&] {
      std::lock_guard lock(mu);
      return told;
    };
    auto chunks = [&] {
      std::lock_guard lock(mu);
      return levels.size();
    };
    audio::pulse::PulseFacility facility;
    auto capturer = audio::NewSessionCapturer({.systemSource = "",
                                               .micSource = c.micSource,
                                               .micGain = 1,
                                               .onInputCondition =
                                                   [&](std::string_view label, InputCondition cond) {
                                                     std::lock_guard lock(mu);
                                                     if (label == "microphone") told.push_back(cond);
                                                   },
                                               // An idle null sink may take 2 s to render its first block.
                                               .stallAfter = 3s},
                                              facility);
    audio::ChunkQueue q(64);
    auto [ctx, cancel] = core::withCancel(core::Context());
    core::Status result;
    std::jthread runner([&, ctx = ctx] { result = capturer->Run(ctx, q); });
    std::jthread reader([&, ctx = ctx] {
      while (auto chunk = q.pop(ctx)) {
        std::lock_guard lock(mu);
        levels.push_back(audio::Level(*chunk));
      }
    });
    struct StopOnExit {  // also when an assertion returns early
      core::Canceler stop;
      ~StopOnExit() { stop(); }
    } stopOnExit{cancel};
    auto waitFor = [&](auto pred, std::chrono::milliseconds limit) {
      for (auto until = core::SteadyClock::now() + limit; !pred() && core::SteadyClock::now() < until;)
        std::this_thread::sleep_for(20ms);
      return pred();
    };
    // Speech played into `sink` is heard in the mix.
    auto heard = [&](const char* sink) {
      auto from = chunks();
      auto player = core::Process::start({.argv = {"paplay", "--latency-msec=50", "-d", sink, wav}});
      EXPECT_TRUE(player);
      if (player) EXPECT_TRUE(player->wait(core::withTimeout(core::Context(), 10s).first));
      std::this_thread::sleep_for(300ms);
      std::lock_guard lock(mu);
      return std::any_of(levels.begin() + static_cast<std::ptrdiff_t>(from), levels.end(),
                         [](double l) { return l > 0.01; });
    };
    ASSERT_TRUE(waitFor([&] { return chunks() > 0; }, 5s));
    EXPECT_TRUE(heard("velmora_headset"));

    headset.reset();  // unplugged
    if (!c.chosenByName) {
      // The default microphone goes to the new default input, the one input left,
      // which hears the second null sink: moved there, or lost and opened there.
      EXPECT_TRUE(waitFor([&] { return heard("velmora_mic"); }, 10s)) << "the new default is not in the mix";
      EXPECT_THAT(toldSoFar(), testing::AnyOf(testing::IsEmpty(), testing::ElementsAre(InputCondition::Lost,
                                                                                       InputCondition::Delivering)));
      // A default input that is the output's monitor is the call audio, not a
      // microphone: it counts as gone until a microphone is the default again.
      auto toldBefore = toldSoFar().size();
      ASSERT_TRUE(PulseServer::run("pactl set-default-source velmora_null.monitor"));
      EXPECT_TRUE(waitFor([&] { return toldSoFar().size() == toldBefore + 1; }, 3s));
      std::this_thread::sleep_for(1500ms);
      EXPECT_THAT(toldSoFar(), testing::Contains(InputCondition::Lost));
      EXPECT_EQ(toldSoFar().size(), toldBefore + 1) << "not opened on the output's monitor";
      ASSERT_TRUE(PulseServer::run("pactl set-default-source velmora_mic_in"));
      EXPECT_TRUE(waitFor([&] { return toldSoFar().size() == toldBefore + 2; }, 8s));
      EXPECT_EQ(toldSoFar().back(), InputCondition::Delivering);
      cancel();
      runner.join();
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_TRUE(waitFor([&] { return !toldSoFar().empty(); }, 2s)) << "the loss was not told";
    EXPECT_THAT(toldSoFar(), testing::ElementsAre(InputCondition::Lost));
    auto before = chunks();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(chunks() - before, 8u) << "the mix goes on while the microphone is gone";

    headset = std::make_unique<InputDevice>("velmora_headset_mic", "velmora_headset.monitor");  // plugged back in
    ASSERT_TRUE(waitFor([&] { return toldSoFar().size() == 2; }, 8s)) << "the microphone was not opened again";
    EXPECT_EQ(toldSoFar().back(), InputCondition::Delivering);
    EXPECT_TRUE(heard("velmora_headset")) << "the microphone is in the mix again";

    // PipeWire resumes a suspended device as soon as it is recorded.
    if (!PulseServer::isPipeWire()) {
      ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_headset 1"));
      bool silent = waitFor([&] { return toldSoFar().size() == 3; }, 6s);
      ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_headset 0"));
      ASSERT_TRUE(silent) << "a device that stopped delivering was not told";
      EXPECT_EQ(toldSoFar().back(), InputCondition::Silent);
      ASSERT_TRUE(waitFor([&] { return toldSoFar().size() == 4; }, 8s));
      EXPECT_EQ(toldSoFar().back(), InputCondition::Delivering);
      EXPECT_TRUE(heard("velmora_headset"));
    }
    cancel();
    runner.join();
    EXPECT_TRUE(result) << "only the stop ends the capture";
  }
}

// A monitor delivers a packet per render of its sink; its reader gets them
// gathered, at least 50 ms at a time, and the gathering loses nothing: a tone
// played at a short latency comes back whole.
TEST_F(PulseCapture, SystemAudioArrivesGatheredAndWhole) {
  auto tone = dir.file("tone.wav");
  auto made = core::runCapture(core::Context(), {"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "1", "sine",
                                                 "440", "vol", "0.5"});
  ASSERT_TRUE(made && made->status.success()) << "sox failed";
  audio::pulse::PulseFacility facility;
  auto src = facility.openSystem(core::Context(), "").value();
  ASSERT_TRUE(src->start(core::Context()));
  auto fmt = src->format();
  ASSERT_TRUE(fmt.isFloat);
  auto player = core::Process::start({.argv = {"paplay", "--latency-msec=10", tone}});
  ASSERT_TRUE(player) << player.error().message();

  std::string pcm;
  std::vector<std::size_t> sizes;
  auto [ctx, cancel] = core::withTimeout(core::Context(), 3s);
  for (auto buf = src->next(ctx); buf && *buf; buf = src->next(ctx)) {
    sizes.push_back((*buf)->size());
    pcm.append(reinterpret_cast<const char*>((*buf)->data()), (*buf)->size());
  }
  (void)player->wait();
  src->close();

  const std::size_t frameBytes = static_cast<std::size_t>(fmt.channels) * 4;
  const std::size_t blockBytes = static_cast<std::size_t>(fmt.sampleRate) / 100 * frameBytes;  // 10 ms
  int loudBlocks = 0;
  for (std::size_t off = 0; off + blockBytes <= pcm.size(); off += blockBytes) {
    float peak = 0;
    for (std::size_t i = off; i < off + blockBytes; i += 4) {
      float v;
      std::memcpy(&v, pcm.data() + i, 4);
      peak = std::max(peak, std::abs(v));
    }
    loudBlocks += peak > 0.1f;
  }
  EXPECT_NEAR(loudBlocks, 100, 2) << "one second of tone in 10 ms blocks";
  ASSERT_FALSE(sizes.empty());
  // The last delivery may be cut short by the reader's own deadline.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
    EXPECT_GE(sizes[i], blockBytes * 5) << "delivery " << i << " of " << sizes.size() << " held less than 50 ms";
}

TEST_F(PulseCapture, UnknownSystemSourceFailsAsDeviceNotFound) {
  auto capturer = audio::NewSessionCapturer({.systemSource = "nothing_here.monitor"});
  audio::ChunkQueue q(8);
  auto st = capturer->Run(core::Context(), q);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), audio::ErrDeviceNotFound()));
  EXPECT_EQ(st.error().message(), "capture device \"nothing_here.monitor\": device not found");
}

TEST_F(PulseCapture, SourceListHasTheDefaultsThenTheServersSources) {
  auto [ctx, cancel] = core::withTimeout(core::Context(), 5s);
  auto list = audio::ListAudioSources(ctx, audio::defaultCaptureFacility());
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0].name, "@DEFAULT_SYSTEM@");
  EXPECT_EQ(list[1].name, "@DEFAULT_SOURCE@");
  auto find = [&](const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](auto& o) { return o.name == name; });
  };
  auto out = find("velmora_null.monitor");
  ASSERT_NE(out, list.end());
  EXPECT_TRUE(out->isMonitor);
  EXPECT_EQ(out->description, "Monitor of Velmora_null_output");
  ASSERT_NE(find("velmora_mic.monitor"), list.end());
}

TEST_F(PulseCapture, SystemAudioThatDeliversNothingIsReportedAfterTheTimeout) {
  if (PulseServer::isPipeWire()) {
    GTEST_SKIP() << "PipeWire resumes a suspended sink as soon as its monitor is recorded, so the silence "
                    "this test needs cannot be made there";
  }
  // A suspended output's monitor records nothing.
  ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_null 1"));
  audio::pulse::PulseFacility facility({.noAudioTimeout = 500ms});
  auto src = facility.openSystem(core::Context(), "").value();
  auto started = src->start(core::Context());
  auto [ctx, cancel] = core::withTimeout(core::Context(), 5s);
  if (started) {
    for (auto buf = src->next(ctx); buf && *buf; buf = src->next(ctx)) {
    }
  }
  ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_null 0"));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(src->error());
  EXPECT_THAT(src->error()->message(), testing::StartsWith("no system audio received within 500 ms"));
}
