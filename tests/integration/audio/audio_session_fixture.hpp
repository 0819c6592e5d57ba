// Sessions through the operation bindings on the private PulseAudio daemon: a real
// database, speech from espeak-ng played into the null sink, the second null sink's
// monitor as the microphone, and ffprobe to read what was recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "audio/pcm.hpp"
#include "core/context.hpp"
#include "core/process.hpp"
#include "pulse_server.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace audiotest {

// Base for tests that record real sessions through the operation bindings. The daemon is brought
// up once per suite, and its outcome decides in SetUp whether a test runs. SetUp then sets the
// audio environment, calls the suite's hook, derives the database and recordings paths from
// dataDir_, starts the application and creates the project the tests work in. The database helpers
// open a short connection of their own beside the application's, so they see what is stored and
// not what the application holds in memory.
class AudioSessionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { serverProblem = PulseServer::ensure(); }
  static void TearDownTestSuite() { PulseServer::stop(); }

  void SetUp() override {
    if (!serverProblem.empty()) {
      // With this variable set a missing daemon fails the test instead of skipping it. Both macros
      // return from SetUp, so nothing below runs.
      if (std::getenv("VELMORA_REQUIRE_PULSE")) FAIL() << "PulseAudio server unreachable: " << serverProblem;
      GTEST_SKIP() << "no PulseAudio server reachable (" << serverProblem << ")";
    }
    dataDir_ = tmp_.path();
    env_.set("AUDIO_SOURCE", "@DEFAULT_SYSTEM@");
    env_.set("MIC_SOURCE", "velmora_mic.monitor");
    env_.set("MIC_GAIN", "1");
    // Placed between the two groups of settings: the hook can replace the audio sources set above,
    // and a dataDir_ it changes still reaches the paths below.
    beforeStartup();
    // GTEST_SKIP inside the hook returns only from the hook, so the skip has to be checked here.
    if (IsSkipped()) return;
    env_.set("DB_PATH", dbPath());
    env_.set("RECORDINGS_DIR", dataDir_ + "/recordings");
    app_.startup(&shell_);
    auto s = storage::OpenSQLite(dbPath()).value();
    project_ = s->CreateResearchBatch(core::Context(), "Interviews").value().ID;
    s->Close();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when the application was never started.
    if (serverProblem.empty() && !IsSkipped()) app_.shutdown();
  }
  // What a suite needs in place before the application starts (a cloud account, or
  // another dataDir_ for the database and the recordings folder).
  virtual void beforeStartup() {}
  std::string dbPath() const { return dataDir_ + "/velmora.sqlite"; }

  nlohmann::ordered_json call(const std::string& op, nlohmann::ordered_json args = nlohmann::ordered_json::array()) {
    auto r = bindings_.call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error;
    return r.ok() ? nlohmann::ordered_json::parse(r.json) : nlohmann::ordered_json();
  }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = core::SteadyClock::now() + limit;
    while (!pred() && core::SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asked once more, so a condition met during the last 20 ms sleep still counts. A condition
    // that ended the loop must therefore still hold on this call.
    return pred();
  }

  // Speech (about 2 s per sentence) as a WAV file.
  std::string speech(const std::string& text) {
    // Numbered, so a second text does not overwrite a file that may still be playing.
    auto path = tmp_.file("speech-" + std::to_string(++speechFiles_) + ".wav");
    auto r = core::runCapture(core::Context(), {"espeak-ng", "-w", path, text});
    EXPECT_TRUE(r && r->status.success()) << "espeak-ng failed";
    return path;
  }
  core::Process play(const std::string& wav, const std::string& sink = "velmora_null") {
    auto p = core::Process::start({.argv = {"paplay", "--latency-msec=50", "-d", sink, wav}});
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }

  storage::CallDetail callDetail(int64_t id) {
    auto s = storage::OpenSQLite(dbPath()).value();
    auto d = s->GetCall(core::Context(), id);
    s->Close();
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(storage::CallDetail{});
  }
  int64_t activeCallID() {
    auto s = storage::OpenSQLite(dbPath()).value();
    auto id = s->ActiveCallIDForBatch(core::Context(), project_).value();
    s->Close();
    return id.first;
  }
  // AudioPath is relative to the data directory, although RECORDINGS_DIR is set as a full path.
  std::string recordingPath(int64_t callID) { return dataDir_ + "/" + callDetail(callID).AudioPath; }

  static double probeSeconds(const std::string& path) {
    // The output options leave just the number, such as 12.345000, for atof to read.
    auto r = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                                "default=noprint_wrappers=1:nokey=1", path});
    EXPECT_TRUE(r && r->status.success()) << "ffprobe failed on " << path;
    return r && r->status.success() ? std::atof(r->out.c_str()) : -1;
  }

  // The file's audio as 16 kHz mono samples.
  static std::vector<uint8_t> decode(const std::string& path) {
    auto r = core::runCapture(core::Context(),
                              {"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    EXPECT_TRUE(r && r->status.success()) << "ffmpeg could not decode " << path;
    return r ? std::vector<uint8_t>(r->out.begin(), r->out.end()) : std::vector<uint8_t>{};
  }
  // The level of the samples between two times (seconds).
  static double levelBetween(const std::vector<uint8_t>& pcm, double from, double to) {
    // 16000 samples of 2 bytes make 32000 bytes a second, and clearing the lowest bit keeps the
    // cut between samples: 1.00005 s gives 32001, then 32000. Times past the end are clamped to
    // it. from must not be later than to, since b - a is unsigned.
    auto a = std::min(pcm.size(), static_cast<std::size_t>(from * 32000) & ~std::size_t{1});
    auto b = std::min(pcm.size(), static_cast<std::size_t>(to * 32000) & ~std::size_t{1});
    return audio::Level(std::span(pcm).subspan(a, b - a));
  }

  // Empty when the daemon is reachable, otherwise the reason shown in the skip or failure message.
  static inline std::string serverProblem;
  testsupport::TempDir tmp_;
  std::string dataDir_;  // holds the database and the recordings folder
  testsupport::EnvGuard env_;
  testsupport::RecordingShell shell_;
  app::App app_;
  // Built from app_ and therefore declared after it.
  app::Bindings bindings_ = app::makeBindings(app_);
  int64_t project_ = 0;
  int speechFiles_ = 0;
};

}  // namespace audiotest
