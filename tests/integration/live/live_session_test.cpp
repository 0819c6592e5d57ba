// Live sessions and the speech-to-text test end to end through the operation
// bindings: espeak-ng speech played into the private PulseAudio daemon's null
// sink, the dev cloud's speech-to-text proxy under a real lease, a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app/app.hpp"
#include "audio/pcm.hpp"
#include "app/bindings.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "devcloud_fixture.hpp"
#include "log_capture.hpp"
#include "audio_session_fixture.hpp"
#include "recording_shell.hpp"
#include "small_disk.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"
#include "velmora/token_store.hpp"

using app::AppTestAccess;
using audiotest::PulseServer;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kScript = "A: Thanks for joining today.\nB: Happy to be here.\nA: Tell me about your week.\n"
                                "B: It was busy.\n";

class LiveSession : public audiotest::AudioSessionTest {
 protected:
  static void SetUpTestSuite() {
    AudioSessionTest::SetUpTestSuite();
    if (!cloud) cloud = new testsupport::DevCloud();
  }

  void beforeStartup() override {
    cloud->reset();
    cloud->admin("POST", "/__admin/stt/config", ordered_json{{"script", kScript}, {"ping_interval", 0.2}}.dump());
    env_.set("XDG_CONFIG_HOME", tmp_.path());
    env_.set("VELMORA_LOCAL_HOST", cloud->localHostSpec());
    connectAccount();
  }

  // The account's token as the app stores it; it is told the token lives `validFor`.
  void connectAccount(std::chrono::seconds validFor = 1h) {
    auto issued = cloud->issueTokens();
    std::string path = tmp_.path() + "/Velmorik/velmora-token-local-" + std::to_string(cloud->apiPort()) + "-" +
                       std::to_string(cloud->webPort()) + ".json";
    ASSERT_TRUE(velmora::saveToken(path, {issued["access_token"], issued["refresh_token"],
                                          std::chrono::system_clock::now() + validFor}));
  }

  // Plays one sentence of espeak-ng speech into the system output and waits for its end.
  void say(const std::string& text) { ASSERT_TRUE(play(speech(text)).wait()); }

  std::size_t count(const std::string& event) { return shell_.eventsNamed(event).size(); }
  std::size_t statusCount(const std::string& sttStatus) {
    std::size_t n = 0;
    for (auto& e : shell_.eventsNamed("capture:status"))
      if (e.payload["sttStatus"] == sttStatus) ++n;
    return n;
  }
  std::vector<std::pair<bool, std::string>> notices(const std::string& kind) {
    std::vector<std::pair<bool, std::string>> out;
    for (auto& e : shell_.eventsNamed("session:notice"))
      if (e.payload["kind"] == kind) out.emplace_back(e.payload["down"].get<bool>(), e.payload.value("message", ""));
    return out;
  }
  std::vector<std::string> committedTexts() {
    std::vector<std::string> out;
    for (auto& e : shell_.eventsNamed("transcript:committed")) out.push_back(e.payload["text"]);
    return out;
  }

  std::vector<storage::CallTranscriptLine> storedLines(int64_t callID) {
    auto s = storage::OpenSQLite(tmp_.file("velmora.sqlite")).value();
    auto lines = s->CallTranscriptLines(core::Context(), callID).value();
    s->Close();
    return lines;
  }
  std::vector<storage::TranscriptBatch> batches(int64_t callID) {
    auto s = storage::OpenSQLite(tmp_.file("velmora.sqlite")).value();
    auto b = s->ListTranscriptBatchesForCall(core::Context(), callID, 100).value();
    s->Close();
    return b;
  }
  // Audio bytes the proxy received for the only lease, over all its connections.
  int64_t receivedBytes() {
    auto r = cloud->admin("GET", "/__admin/stt/received");
    int64_t total = 0;
    for (auto& [lease, v] : r.items()) total += v["audio_bytes"].get<int64_t>();
    return total;
  }
  // Everything recorded so far reaches the proxy, but for `slack` seconds.
  void expectAudioCaughtUp(double slack) {
    double recorded = AppTestAccess::recordedSeconds(app_);
    EXPECT_TRUE(waitFor([&] { return receivedBytes() >= static_cast<int64_t>((recorded - slack) * 32000); }))
        << "recorded " << recorded << " s, the proxy received " << receivedBytes() / 32000.0 << " s";
  }

  // Where words begin in a call's recording: the first loud 10 ms at or after `from` seconds.
  double onsetInRecording(int64_t callID, double from) {
    auto pcm = core::runCapture(core::Context(), {"ffmpeg", "-v", "error", "-i", recordingPath(callID), "-f", "s16le",
                                                  "-ac", "1", "-ar", "16000", "-"});
    EXPECT_TRUE(pcm && pcm->status.success());
    if (!pcm || !pcm->status.success()) return -1;
    for (auto at = static_cast<std::size_t>(std::max(from, 0.0) * 32000) & ~std::size_t{1}; at + 320 <= pcm->out.size();
         at += 320) {
      if (audio::Level(std::span(reinterpret_cast<const uint8_t*>(pcm->out.data()) + at, 320)) > 0.02)
        return at / 32000.0;
    }
    return -1;
  }

  // A second process, as the research worker, holding the database's write lock for
  // `seconds`; the lock is held once this returns.
  core::Process holdWriteLock(int seconds) {
    static constexpr const char* kHold =
        "import sqlite3, sys, time\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('BEGIN IMMEDIATE')\n"
        "db.execute('UPDATE calls SET worker_alive_at = worker_alive_at')\n"
        "print('locked', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"
        "db.execute('COMMIT')\n";
    auto out = tmp_.file("lock-holder.out");
    auto p = core::Process::start({.argv = {"/usr/bin/python3", "-c", kHold, tmp_.file("velmora.sqlite"),
                                            std::to_string(seconds)},
                                   .stdoutTo = core::Output::file(out)});
    EXPECT_TRUE(p) << p.error().message();
    EXPECT_TRUE(waitFor([&] { return core::readFile(out).value_or("") == "locked\n"; })) << "the lock was not taken";
    return std::move(*p);
  }
  // How long an operation takes to answer through the bindings.
  std::chrono::milliseconds answerTime(const std::string& op, ordered_json args = ordered_json::array()) {
    auto at = core::SteadyClock::now();
    call(op, std::move(args));
    return std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - at);
  }
  // The app binary in browser mode, with the test's environment.
  struct ServedApp {
    core::Process proc;
    int port = 0;
    std::string token;
    testsupport::HTTPReply rpc(const std::string& op, const ordered_json& args = ordered_json::array()) const {
      return testsupport::httpExchange(port, "POST", "/rpc/" + op, args.dump(), "application/json",
                                       {{"Authorization", "Bearer " + token}});
    }
  };
  std::optional<ServedApp> serveApp(const std::string& out) {
    int port = testsupport::freePort();
    auto proc = core::Process::start({.argv = {VELMORA_BINARY, "--serve", "--port", std::to_string(port)},
                                      .stdoutTo = core::Output::file(out)});
    EXPECT_TRUE(proc) << proc.error().message();
    if (!proc) return std::nullopt;
    std::string token;
    bool up = waitFor([&] {
      auto text = core::readFile(out).value_or("");
      auto at = text.find("token=");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      token = text.substr(at + 6, text.find('\n', at) - at - 6);
      return true;
    });
    EXPECT_TRUE(up) << "browser mode did not come up";
    if (!up) return std::nullopt;
    return ServedApp{std::move(*proc), port, token};
  }

  static inline testsupport::DevCloud* cloud = nullptr;
};

TEST_F(LiveSession, SpeechBecomesStoredTurnsAndTheCallIsFinalised) {
  auto started = core::SteadyClock::now();
  call("StartSession", ordered_json::array({project_, true, "en"}));
  ASSERT_TRUE(call("IsCaptureActive").get<bool>());
  auto id = activeCallID();
  auto statuses = shell_.eventsNamed("capture:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front().payload["sttStatus"], "Connecting");
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; })) << "never streaming";
  auto streaming = shell_.eventsNamed("capture:status").back().payload;
  EXPECT_EQ(streaming["message"], "Listening to system audio + microphone");
  // A page opened now is told the same state, with no event to wait for.
  auto asked = call("GetCaptureStatus");
  EXPECT_EQ(asked["sttStatus"], "Streaming");
  EXPECT_EQ(asked["message"], streaming["message"]);
  EXPECT_EQ(streaming["sourceLabel"], "System: @DEFAULT_SYSTEM@ + Mic: velmora_mic.monitor");

  // Each sentence is its own turn only once the silence after it has ended the turn.
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; })) << "the first turn did not arrive";
  say("Happy to be here.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 2; })) << "the second turn did not arrive";
  EXPECT_THAT(committedTexts(), testing::ElementsAre("Thanks for joining today.", "Happy to be here."));
  EXPECT_GE(count("transcript:partial"), 2u);
  auto first = shell_.eventsNamed("transcript:committed")[0].payload;
  EXPECT_THAT(first["id"].get<std::string>(), testing::MatchesRegex("b_[0-9a-f]{16}")) << "the stored line's id";
  EXPECT_EQ(first["speaker"], "Speaker");

  auto rows = batches(id);
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::pair<std::string, std::string>> stored;
  for (auto& b : rows) {
    stored.emplace(b.SpeakerID, b.Text);
    EXPECT_EQ(b.SpeakerConfidence, 1.0);
  }
  EXPECT_EQ(stored, (std::set<std::pair<std::string, std::string>>{{"A", "Thanks for joining today."},
                                                                    {"B", "Happy to be here."}}));
  // The loaded lines are the same lines as the events: one id and one offset each.
  auto loaded = call("GetLiveTranscript", ordered_json::array({50}));
  ASSERT_EQ(loaded.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto ev = shell_.eventsNamed("transcript:committed")[i].payload;
    EXPECT_EQ(loaded[i]["id"], ev["id"]);
    EXPECT_EQ(loaded[i]["offsetMs"], ev["offsetMs"]);
    EXPECT_EQ(loaded[i]["timestamp"], ev["timestamp"]);
  }
  expectAudioCaughtUp(0.5);

  // Changed settings reach the running client, which reconnects with them.
  ordered_json settings{{"audioSource", "@DEFAULT_SYSTEM@"}, {"micSource", "velmora_mic.monitor"},
                        {"sttModel", "universal-streaming-multilingual"}, {"minTurnSilenceMs", 600}};
  call("UpdateLiveSTT", ordered_json::array({settings, "de"}));
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 2; })) << "no reconnection with the new settings";
  auto query = cloud->admin("GET", "/__admin/stt/sessions").back()["query"];
  EXPECT_EQ(query["min_turn_silence"], "600");
  EXPECT_EQ(call("ActiveCallLanguage"), "de");

  // The recording ends when the stop begins (joining its runs takes a moment after).
  double wall = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
  call("StopSession");
  EXPECT_FALSE(call("IsCaptureActive").get<bool>());
  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty());
  EXPECT_THAT(d.Transcript, testing::HasSubstr("Happy to be here."));
  double seconds = probeSeconds(tmp_.path() + "/" + d.AudioPath);
  EXPECT_NEAR(seconds, wall, 1.0) << "the recording covers the session";
  EXPECT_TRUE(cloud->admin("GET", "/__admin/leases").empty()) << "the lease was closed with the session";
}

// Off the record in an interview: speech while paused reaches neither the recording
// nor the speech service, the clock stands still, and the place is kept for the transcript.
TEST_F(LiveSession, PausingAnInterviewKeepsItsSpeechOutAndMarksWhereItWent) {
  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; })) << "never streaming";
  auto started = core::SteadyClock::now();
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }));

  call("ToggleRecordingPause");
  EXPECT_TRUE(call("IsRecordingPaused").get<bool>());
  auto pausedAt = call("GetSessionClock");
  EXPECT_EQ(pausedAt["callId"], id);
  EXPECT_TRUE(pausedAt["paused"].get<bool>());
  auto sentBefore = receivedBytes();
  auto pauseStart = core::SteadyClock::now();
  say("This part is off the record and stays out.");
  say("So is this one.");
  double pausedFor = std::chrono::duration<double>(core::SteadyClock::now() - pauseStart).count();
  EXPECT_NEAR(call("GetSessionClock")["recordedMs"].get<int64_t>(), pausedAt["recordedMs"].get<int64_t>(), 150)
      << "the clock stands still while paused";
  EXPECT_LE(receivedBytes() - sentBefore, 32000 / 2) << "paused speech was sent for transcription";
  call("ToggleRecordingPause");
  EXPECT_FALSE(call("IsRecordingPaused").get<bool>());

  say("Happy to be here.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 2; }));
  EXPECT_EQ(count("transcript:committed"), 2u) << "the paused speech became no line";
  double wall = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
  call("StopSession");

  auto pauses = call("ListCallPauses", ordered_json::array({id}));
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_NEAR(pauses[0]["offsetMs"].get<int64_t>(), pausedAt["recordedMs"].get<int64_t>(), 150);
  EXPECT_TRUE(pauses[0].contains("resumedAt"));
  EXPECT_NEAR(probeSeconds(recordingPath(id)), wall - pausedFor, 1.0) << "the paused stretch is not in the file";
}

TEST_F(LiveSession, ADroppedSocketReconnectsAndItsAudioArrivesWithoutDuplicateTurns) {
  auto started = core::SteadyClock::now();
  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }));

  EXPECT_EQ(cloud->admin("POST", "/__admin/stt/drop")["affected"], 1);
  say("Happy to be here.");
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 2; })) << "no reconnection";
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 2; }));
  // Only unacknowledged audio in flight at the drop (pings acknowledge every 200 ms) may be missing.
  expectAudioCaughtUp(0.5);
  double wall = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
  call("StopSession");

  EXPECT_THAT(committedTexts(), testing::ElementsAre("Thanks for joining today.", "Happy to be here."));
  EXPECT_EQ(batches(id).size(), 2u) << "no committed turn is stored twice";
  auto sessions = cloud->admin("GET", "/__admin/stt/sessions");
  ASSERT_GE(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["ended"], "dropped");
  EXPECT_NEAR(probeSeconds(tmp_.path() + "/" + callDetail(id).AudioPath), wall, 0.5) << "the recording is continuous";
}

TEST_F(LiveSession, TheStreamEndingShowsTranscriptPausedUntilTheNextReady) {
  call("StartSession", ordered_json::array({project_, true, "en"}));
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));

  // The service ends the stream; the pipeline starts it again after 1 s.
  EXPECT_EQ(cloud->admin("POST", "/__admin/stt/terminate")["affected"], 1);
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 2; }));
  // An error message, then one refused reconnect: waits of 1 and 2 s, then ready again.
  cloud->admin("POST", "/__admin/stt/refuse", R"({"times": 1})");
  EXPECT_EQ(cloud->admin("POST", "/__admin/stt/error", R"({"message": "session limit reached"})")["affected"], 1);
  say("Thanks for joining today.");  // spoken while the transcript is paused
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 3; }, 20s));
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; })) << "the backlog was not sent";
  EXPECT_EQ(committedTexts().front(), "Thanks for joining today.");
  expectAudioCaughtUp(0.5);
  call("StopSession");

  auto stt = notices("stt");
  std::vector<std::pair<bool, std::string>> downs;
  for (auto& n : stt)
    if (n.first) downs.push_back(n);
  ASSERT_EQ(downs.size(), 3u) << "termination, error, refused reconnect";
  EXPECT_EQ(downs[0].second, "Transcript paused. Recording continues.");
  EXPECT_FALSE(stt.back().first) << "the last ready cleared the notice";
  // The status badge follows the stream: "Reconnecting" at each drop, "Streaming" at each ready.
  EXPECT_EQ(statusCount("Reconnecting"), 3u);
  std::vector<std::string> badge;
  for (auto& e : shell_.eventsNamed("capture:status"))
    if (badge.empty() || badge.back() != e.payload["sttStatus"]) badge.push_back(e.payload["sttStatus"]);
  EXPECT_THAT(badge, testing::ElementsAre("Connecting", "Streaming", "Reconnecting", "Streaming", "Reconnecting",
                                          "Streaming", "Idle"));
}

// The researcher's headset unplugged two seconds into an interview and plugged back
// in: the call audio is recorded and transcribed throughout; the screen says at once
// that the researcher's voice is not recorded, also to a screen opened later, and
// stops once it is back; what the researcher says then is recorded and transcribed.
// A headset that stays plugged in but sends nothing is told as well.
TEST_F(LiveSession, AnUnpluggedMicrophoneIsToldAndHeardAgainOnceItIsBack) {
  // The headset's microphone: an input of its own over the second null sink.
  auto plugIn = [] {
    auto r = core::runCapture(core::Context(), {"pactl", "load-module", "module-remap-source",
                                                "master=velmora_mic.monitor", "source_name=velmora_headset_mic"});
    EXPECT_TRUE(r && r->status.success()) << "load the headset's input";
    return r && r->status.success() ? core::trim(r->out) : std::string();
  };
  struct Headset {
    std::string module;
    ~Headset() {
      if (!module.empty()) PulseServer::run("pactl unload-module " + module);
    }
  } headset{plugIn()};
  ASSERT_FALSE(headset.module.empty());
  env_.set("MIC_SOURCE", "velmora_headset_mic");
  const std::string gone = "Microphone disconnected — your voice is not being recorded";
  auto recorded = [&] { return AppTestAccess::recordedSeconds(app_); };

  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1 && recorded() >= 2; }));
  ASSERT_TRUE(PulseServer::run("pactl unload-module " + std::exchange(headset.module, "")));
  ASSERT_TRUE(waitFor([&] { return !notices("microphone").empty(); }, 2s)) << "the screen was not told";
  EXPECT_EQ(notices("microphone").front(), std::pair(true, gone));
  EXPECT_EQ(call("GetSessionNotices"), ordered_json::parse(fmt::format(
                                           R"([{{"kind":"microphone","down":true,"message":"{}"}}])", gone)))
      << "a screen opened now reads it too";

  double respondentAt = recorded();
  say("Happy to be here.");  // the call audio goes on being recorded and transcribed
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }, 20s));

  headset.module = plugIn();
  ASSERT_TRUE(waitFor([&] { return notices("microphone").size() >= 2; }, 5s)) << "the microphone was not reopened";
  EXPECT_FALSE(notices("microphone").back().first) << "the notice cleared";
  EXPECT_EQ(call("GetSessionNotices"), ordered_json::array());

  double researcherAt = recorded();
  ASSERT_TRUE(play(speech("Tell me about your week."), "velmora_mic").wait());
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 2; }, 20s)) << "the researcher's turn";

  // A microphone that is there but sends nothing (its device suspended) is told too.
  ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_mic 1"));
  bool silentTold = waitFor([&] { return notices("microphone").size() >= 3; }, 10s);
  ASSERT_TRUE(PulseServer::run("pactl suspend-sink velmora_mic 0"));
  ASSERT_TRUE(silentTold);
  EXPECT_EQ(notices("microphone")[2],
            std::pair(true, std::string("Microphone sends no sound — your voice is not being recorded")));
  ASSERT_TRUE(waitFor([&] { return notices("microphone").size() >= 4; }, 10s)) << "not cleared once it sends again";
  call("StopSession");
  EXPECT_EQ(notices("microphone").size(), 4u);
  EXPECT_NEAR(onsetInRecording(id, respondentAt), respondentAt, 1.5) << "the call audio while the mic was gone";
  EXPECT_NEAR(onsetInRecording(id, researcherAt), researcherAt, 1.5) << "the researcher after the re-plug";
  EXPECT_EQ(batches(id).size(), 2u);
}

// Each line's offset is where its words are in the recording: with the service's
// word timings also when the stream stalled and the words reached it late, and
// without them from where the turn first showed.
TEST_F(LiveSession, LineOffsetsPointAtTheirWordsInTheRecording) {
  struct Case {
    bool wordTimings;
    double stallSeconds;
    double tolerance;
  } cases[] = {{true, 4, 0.35}, {false, 0, 1.0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.wordTimings ? "word timings" : "no word timings");
    cloud->admin("POST", "/__admin/stt/config", ordered_json{{"word_timings", c.wordTimings}, {"rewind", true}}.dump());
    auto before = count("transcript:committed");
    call("StartSession", ordered_json::array({project_, true, "en"}));
    auto id = activeCallID();
    ASSERT_TRUE(waitFor([&] { return AppTestAccess::recordedSeconds(app_) >= 1.5; }));
    if (c.stallSeconds > 0)
      cloud->admin("POST", "/__admin/stt/stall", ordered_json{{"seconds", c.stallSeconds}}.dump());
    std::vector<double> spokenAt;
    for (auto* sentence : {"Thanks for joining today.", "Happy to be here."}) {
      spokenAt.push_back(AppTestAccess::recordedSeconds(app_));
      say(sentence);
      ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= before + spokenAt.size(); }, 20s));
    }
    call("StopSession");

    auto committed = shell_.eventsNamed("transcript:committed");
    auto lines = call("GetCall", ordered_json::array({id}))["transcript"].get<std::string>();
    for (std::size_t i = 0; i < spokenAt.size(); ++i) {
      double onset = onsetInRecording(id, spokenAt[i]);
      auto offset = committed[before + i].payload["offsetMs"].get<int64_t>();
      EXPECT_NEAR(offset / 1000.0, onset, c.tolerance) << "line " << i;
      auto mmss = fmt::format("[{:02}:{:02}]", offset / 60000, offset / 1000 % 60);
      EXPECT_THAT(lines, testing::HasSubstr(mmss)) << "the stored transcript renders the same offset";
    }
  }
}

// The disk holding the recordings fills for a while mid-interview: the researcher is
// told, the audio waits in memory, and once space returns the recording holds every
// second in place and every line's offset still points at its words.
class LiveFullDisk : public LiveSession {
 protected:
  void beforeStartup() override {
    LiveSession::beforeStartup();
    disk_ = std::make_unique<testsupport::SmallDisk>(tmp_.file("disk"), "24m");
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
    dataDir_ = disk_->path();
  }
  void TearDown() override {
    LiveSession::TearDown();
    disk_.reset();
  }
  std::unique_ptr<testsupport::SmallDisk> disk_;
};

TEST_F(LiveFullDisk, LinesKeepTheirPlaceAndTheRecordingIsWholeThroughAFullDisk) {
  auto started = core::SteadyClock::now();
  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  std::vector<double> spokenAt;
  auto sayAt = [&](const char* sentence) {
    spokenAt.push_back(AppTestAccess::recordedSeconds(app_));
    say(sentence);
    ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= spokenAt.size(); }, 20s));
  };
  sayAt("Thanks for joining today.");
  disk_->fill();
  auto fullAt = core::SteadyClock::now();
  sayAt("Happy to be here.");
  sayAt("Tell me about your week.");
  EXPECT_FALSE(notices("disk").empty()) << "the full disk is not shown";
  std::this_thread::sleep_until(fullAt + 15s);
  disk_->release();
  ASSERT_TRUE(waitFor([&] { return notices("disk").size() >= 2; })) << "the notice never clears";
  sayAt("It was busy.");
  double wall = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
  call("StopSession");

  auto shown = notices("disk");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].first);
  EXPECT_FALSE(shown[1].first);
  EXPECT_NEAR(probeSeconds(recordingPath(id)), wall, 1.0) << "the recording covers the session";
  auto committed = shell_.eventsNamed("transcript:committed");
  ASSERT_EQ(committed.size(), spokenAt.size());
  int64_t previous = -1;
  for (std::size_t i = 0; i < spokenAt.size(); ++i) {
    auto offset = committed[i].payload["offsetMs"].get<int64_t>();
    EXPECT_GT(offset, previous) << "line " << i << " in order";
    EXPECT_NEAR(offset / 1000.0, onsetInRecording(id, spokenAt[i]), 1.5) << "line " << i << " at its words";
    previous = offset;
  }
}

// Access tokens live 3 s here. Each reconnection takes a current token: one that is
// due is refreshed first, and one the proxy refuses at the handshake although the
// app was told it lives an hour (revoked) is refreshed and tried again. The
// transcript never pauses and the logs never hold a token.
TEST_F(LiveSession, TranscriptionOutlivesItsAccessTokens) {
  testsupport::LogCapture logs;
  cloud->config(R"({"access_ttl": 3})");
  connectAccount(3s);
  app_.resetVelmoraClient();
  call("StartSession", ordered_json::array({project_, true, "en"}));
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  auto streamingAt = core::SteadyClock::now();
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }));

  struct Step {
    std::string name;
    std::function<void()> expireToken;
  };
  std::vector<Step> steps{
      {"expired by its age", [&] { std::this_thread::sleep_until(streamingAt + 3500ms); }},
      {"revoked before its expiry",
       [&] {
         // A token the app believes good for an hour, then refused by the service.
         cloud->config(R"({"access_ttl": 3600})");
         EXPECT_EQ(cloud->admin("POST", "/__admin/stt/drop")["affected"], 1);
         ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 3; }));
         cloud->admin("POST", "/__admin/tokens/expire");
       }},
  };
  std::size_t lines = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.expireToken();
    auto refreshes = cloud->requests("/oauth/token").size();
    auto streaming = statusCount("Streaming");
    EXPECT_EQ(cloud->admin("POST", "/__admin/stt/drop")["affected"], 1);
    ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") > streaming; })) << "no reconnection";
    EXPECT_EQ(cloud->requests("/oauth/token").size(), refreshes + 1) << "one refresh per reconnection";
    say(lines % 2 ? "Happy to be here." : "Tell me about your week.");
    ++lines;
    ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= lines; })) << "transcription did not continue";
  }
  call("StopSession");

  EXPECT_THAT(committedTexts(),
              testing::ElementsAre("Thanks for joining today.", "Happy to be here.", "Tell me about your week."));
  for (auto& n : notices("stt")) EXPECT_FALSE(n.first) << "the transcript paused: " << n.second;
  std::string logged = core::readFile(logs.path()).value_or("");
  ASSERT_FALSE(logged.empty());
  for (auto& r : cloud->requests()) {
    std::string bearer = r["authorization"].get<std::string>();
    std::string refresh = r.contains("form") ? r["form"].value("refresh_token", "") : "";
    for (const auto& token : {bearer.size() > 7 ? bearer.substr(7) : "", refresh})
      if (!token.empty()) EXPECT_EQ(logged.find(token), std::string::npos) << "a token was logged";
  }
}

TEST_F(LiveSession, WithoutAnAccountNothingIsClaimed) {
  env_.set("XDG_CONFIG_HOME", tmp_.file("elsewhere"));
  app_.resetVelmoraClient();
  auto r = bindings_.call("StartSession", ordered_json::array({project_, true, "en"}));
  EXPECT_EQ(r.error, "connect a Velmora account before transcription");
  EXPECT_FALSE(call("IsCaptureActive").get<bool>());
  EXPECT_TRUE(cloud->admin("GET", "/__admin/leases").empty());
}

TEST_F(LiveSession, SpeechToTextTestShowsLinesAndLeavesTheCheckRecording) {
  ordered_json settings{{"audioSource", "@DEFAULT_SYSTEM@"}, {"micSource", "velmora_mic.monitor"},
                        {"sttModel", "universal-streaming-multilingual"}};
  call("StartSTTTest", ordered_json::array({settings, "en"}));
  EXPECT_TRUE(call("IsSTTTestActive").get<bool>());
  EXPECT_EQ(bindings_.call("StartSession", ordered_json::array({project_, true, "en"})).error,
            "stop the STT test before starting a live session");
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  EXPECT_EQ(shell_.eventsNamed("capture:status").back().payload["message"], "STT test listening");
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }));
  auto line = shell_.eventsNamed("transcript:committed")[0].payload;
  EXPECT_EQ(line["id"], "utt-1");
  EXPECT_EQ(line["speaker"], "Speaker A");
  EXPECT_EQ(line["text"], "Thanks for joining today.");
  EXPECT_GT(count("audio:levels"), 0u);

  call("StopSTTTest");
  EXPECT_FALSE(call("IsSTTTestActive").get<bool>());
  EXPECT_EQ(shell_.eventsNamed("capture:status").back().payload["message"], "STT test stopped");
  auto rec = call("GetSoundCheckRecording");
  EXPECT_TRUE(rec["hasRecording"].get<bool>());
  EXPECT_GT(rec["durationSec"].get<double>(), 1.0);
  EXPECT_EQ(activeCallID(), 0) << "the test stores nothing";
}

// A session killed with SIGKILL leaves its run's segment playable up to within a
// second of the kill, in either format, and its call active and told as
// interrupted. Continuing the call records a new run; the stop joins both runs
// into the call's recording, and the resumed run's lines sit after the first
// run's audio. A new call finishes the other killed call with its recording.
TEST_F(LiveSession, AKilledSessionsCallResumesWithEveryRunAndItsLinesInPlace) {
  std::string realPath = std::getenv("PATH");
  auto noEncoder = tmp_.file("bin-without-ffmpeg");
  ASSERT_TRUE(core::makeDirs(noEncoder));
  struct Killed {
    int64_t id;
    std::string format;
    double seconds;
  };
  std::vector<Killed> killed;
  for (std::string format : {"ogg", "wav"}) {
    SCOPED_TRACE(format);
    cloud->reset();
    cloud->admin("POST", "/__admin/stt/config", ordered_json{{"script", kScript}, {"ping_interval", 0.2}}.dump());
    connectAccount();
    env_.set("LOG_DIR", tmp_.file("logs-" + format));
    env_.set("PATH", format == "wav" ? noEncoder : realPath);
    auto served = serveApp(tmp_.file("out-" + format));
    env_.set("PATH", realPath);
    ASSERT_TRUE(served);
    auto& proc = served->proc;
    auto started = served->rpc("StartSession", ordered_json::array({project_, true, "en"}));
    ASSERT_EQ(started.status, 200);
    ASSERT_EQ(started.body, R"({"result":null})");
    // Every chunk the proxy has is in the recording already: the writer records before it buffers.
    ASSERT_TRUE(waitFor([&] { return receivedBytes() >= 2 * 32000; }, 20s)) << "no audio reached the proxy";
    proc.kill(9);
    (void)proc.wait();
    double sent = receivedBytes() / 32000.0;

    auto id = activeCallID();
    ASSERT_GT(id, 0) << "the killed session's call is still active";
    auto segment = tmp_.file("recordings/call_" + std::to_string(id) + ".run1." + format);
    // A killed WAV's header may lag its data by up to a second (its sizes are
    // rewritten once a second): its length is in its size (16 kHz mono, 44-byte header).
    double seconds = format == "wav" ? (std::filesystem::file_size(segment) - 44) / 32000.0 : probeSeconds(segment);
    EXPECT_GE(seconds, sent - 1.0) << "recorded up to within a second of the kill";
    killed.push_back({id, format, seconds});
  }

  // The last killed call is told as interrupted with what it recorded; continue it and speak in it.
  cloud->reset();
  cloud->admin("POST", "/__admin/stt/config",
               ordered_json{{"script", kScript}, {"ping_interval", 0.2}, {"word_timings", true}}.dump());
  connectAccount();
  auto& resumed = killed.back();
  auto told = call("GetInterruptedInterview");
  ASSERT_TRUE(told.is_object());
  EXPECT_EQ(told["callId"], resumed.id);
  EXPECT_FALSE(told["recordingOnly"].get<bool>());
  EXPECT_NEAR(told["recordedMs"].get<double>() / 1000, resumed.seconds, 0.05);
  call("ContinueInterruptedInterview", ordered_json::array({resumed.id}));
  ASSERT_EQ(activeCallID(), resumed.id) << "the killed call is resumed";
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  ASSERT_TRUE(waitFor([&] { return AppTestAccess::recordedSeconds(app_) >= 1.0; }));
  double spokenAt = resumed.seconds + AppTestAccess::recordedSeconds(app_);
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }, 20s));
  auto offset = shell_.eventsNamed("transcript:committed")[0].payload["offsetMs"].get<int64_t>();
  double secondRun = AppTestAccess::recordedSeconds(app_);
  call("StopSession");
  EXPECT_NEAR(offset / 1000.0, onsetInRecording(resumed.id, spokenAt), 0.35)
      << "the resumed run's line points at its words in the joined recording";

  auto d = callDetail(resumed.id);
  EXPECT_FALSE(d.EndedAt.empty());
  EXPECT_EQ(d.AudioPath, "recordings/call_" + std::to_string(resumed.id) + ".wav");
  EXPECT_GE(probeSeconds(recordingPath(resumed.id)), resumed.seconds + secondRun - 0.1) << "both runs, whole";
  EXPECT_LE(probeSeconds(recordingPath(resumed.id)), resumed.seconds + secondRun + 1.0);
  EXPECT_FALSE(core::fileExists(tmp_.file("recordings/call_" + std::to_string(resumed.id) + ".run1.wav")));

  // A new call finishes the other killed call with its recording, never without it.
  call("StartSession", ordered_json::array({project_, true, "en"}));
  call("StopSession");
  auto other = callDetail(killed.front().id);
  EXPECT_FALSE(other.EndedAt.empty());
  EXPECT_EQ(other.AudioPath, "recordings/call_" + std::to_string(killed.front().id) + ".ogg");
  EXPECT_NEAR(probeSeconds(recordingPath(killed.front().id)), killed.front().seconds, 0.2);
}

// The research worker holds a write transaction for longer than a statement waits for
// a lock while turns arrive: the lines wait (and the screen says so), the screens'
// reads answer at once, and every line is stored in order once the lock is released.
TEST_F(LiveSession, LinesWaitOutAWorkersWriteLockAndNoneIsLost) {
  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return batches(id).size() == 1; })) << "the first line was not stored";

  auto holder = holdWriteLock(18);
  // Each sentence is its own turn only once the silence after it has ended the turn.
  say("Happy to be here.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 2; }));
  say("Tell me about your week.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 3; }));
  ASSERT_TRUE(waitFor([&] { return !notices("store").empty(); })) << "no notice that lines wait";
  EXPECT_TRUE(notices("store").front().first);
  EXPECT_THAT(notices("store").front().second, testing::HasSubstr("waiting to be saved"));
  for (auto [op, args] : {std::pair{"GetActiveCall", ordered_json::array()},
                          {"GetLiveTranscript", ordered_json::array({50})},
                          {"ListEndedCalls", ordered_json::array()}})
    EXPECT_LT(answerTime(op, args), 1s) << op << " waited for the worker's lock";
  EXPECT_EQ(call("GetLiveTranscript", ordered_json::array({50})).size(), 1u) << "the waiting lines are not stored yet";

  ASSERT_TRUE(holder.wait());
  ASSERT_TRUE(waitFor([&] { return !notices("store").back().first; })) << "the notice was not cleared";
  EXPECT_EQ(notices("store").size(), 2u) << "one notice while the lock was held, one clearing it";
  auto loaded = call("GetLiveTranscript", ordered_json::array({50}));
  auto events = shell_.eventsNamed("transcript:committed");
  ASSERT_EQ(loaded.size(), events.size()) << "every turn is stored";
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i]["id"], events[i].payload["id"]) << "stored in the order they came";
    EXPECT_EQ(loaded[i]["offsetMs"], events[i].payload["offsetMs"]);
    if (i > 0) EXPECT_GT(loaded[i]["offsetMs"].get<int64_t>(), loaded[i - 1]["offsetMs"].get<int64_t>());
  }
  call("StopSession");
  EXPECT_THAT(callDetail(id).Transcript, testing::HasSubstr("Tell me about your week."));
}

// A stop while the worker still holds the lock cannot store the waiting line: the call
// stays an interrupted interview that counts the line, and finishing it stores it.
TEST_F(LiveSession, AStopThatCannotStoreALineKeepsTheCallToFinishWithIt) {
  call("StartSession", ordered_json::array({project_, true, "en"}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return statusCount("Streaming") >= 1; }));
  auto holder = holdWriteLock(60);
  say("Thanks for joining today.");
  ASSERT_TRUE(waitFor([&] { return count("transcript:committed") >= 1; }, 20s));
  auto stopped = bindings_.call("StopSession", ordered_json::array());
  ASSERT_FALSE(stopped.ok()) << "the stop says the interview is not finished";
  EXPECT_THAT(stopped.error, testing::HasSubstr("1 transcript line could not be saved yet"));
  auto errors = shell_.eventsNamed("transcription:error");
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors.back().payload["message"].get<std::string>(),
              testing::HasSubstr("1 transcript line could not be saved yet"));
  auto told = call("GetInterruptedInterview");
  ASSERT_TRUE(told.is_object()) << "the call is not told as interrupted";
  EXPECT_EQ(told["callId"], id);
  EXPECT_EQ(told["lines"], 1) << "the line waiting to be stored counts";

  holder.kill(9);
  (void)holder.wait();
  call("FinishInterruptedInterview", ordered_json::array({id}));
  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty());
  EXPECT_THAT(d.Transcript, testing::HasSubstr("Thanks for joining today."));
  auto rows = batches(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, shell_.eventsNamed("transcript:committed")[0].payload["id"]) << "under the id it was shown with";
}

// The app's process is stopped for 20 s mid-interview (a frozen desktop) and then
// continued. Meanwhile the sound server keeps what it can for it (here about 11 s of
// the system audio and all of the microphone) and loses the rest. Soon after, both
// inputs are back in step: the recording is as long as the interview, every sentence
// is heard where it was spoken, also one spoken during the stop, and every turn is
// stored once, in order, at its words.
TEST_F(LiveSession, AStoppedAppCatchesUpInStepWithEveryTurnAtItsPlace) {
  cloud->admin("POST", "/__admin/stt/config",
               ordered_json{{"script", "A: One.\nB: Two.\nA: Three.\nB: Four.\nA: Five.\n"}, {"word_timings", true}}
                   .dump());
  auto served = serveApp(tmp_.file("out-stopped"));
  ASSERT_TRUE(served);
  auto startedAt = core::SteadyClock::now();
  ASSERT_EQ(served->rpc("StartSession", ordered_json::array({project_, true, "en"})).status, 200);
  ASSERT_TRUE(waitFor([&] { return receivedBytes() >= 32000; }, 20s)) << "no audio reached the proxy";
  auto id = activeCallID();

  struct Spoken {
    const char* text;
    const char* sink;
    double at = 0;  // seconds after the session started
  };
  std::vector<Spoken> spoken = {{"Thanks for joining today.", "velmora_null"},
                                {"Happy to be here.", "velmora_mic"},
                                {"Tell me about your week.", "velmora_mic"},
                                {"It was busy.", "velmora_null"},
                                {"Thank you for your time.", "velmora_mic"}};
  auto sayInto = [&](Spoken& s) {
    auto wav = speech(s.text);
    s.at = std::chrono::duration<double>(core::SteadyClock::now() - startedAt).count();
    ASSERT_TRUE(play(wav, s.sink).wait());
    std::this_thread::sleep_for(1s);  // a pause that ends the turn
  };
  sayInto(spoken[0]);
  sayInto(spoken[1]);
  served->proc.kill(SIGSTOP);
  auto stoppedAt = core::SteadyClock::now();
  sayInto(spoken[2]);  // the server keeps it for the stopped app
  std::this_thread::sleep_until(stoppedAt + 20s);
  served->proc.kill(SIGCONT);
  // Back in step within a few seconds: the server hands over what it kept and what
  // came after in one stream, so audio of the first moments may go in before the gap.
  std::this_thread::sleep_for(5s);
  sayInto(spoken[3]);
  sayInto(spoken[4]);
  ASSERT_TRUE(waitFor([&] { return storedLines(id).size() >= spoken.size(); }, 30s))
      << storedLines(id).size() << " of " << spoken.size() << " turns stored";
  double interview = std::chrono::duration<double>(core::SteadyClock::now() - startedAt).count();
  ASSERT_EQ(served->rpc("StopSession").status, 200);
  served->proc.kill(SIGTERM);
  (void)served->proc.wait();

  // The recording's time line starts when capture started, a little after the request.
  double origin = spoken[0].at - onsetInRecording(id, 0);
  std::string heardAt;
  for (double from = 0, at; (at = onsetInRecording(id, from)) >= 0; from = at + 1.5) heardAt += fmt::format(" {:.2f}", at);
  std::string spokenAt;
  for (auto& sp : spoken) spokenAt += fmt::format(" {:.2f}", sp.at - origin);
  SCOPED_TRACE("speech starts in the recording at" + heardAt + "; spoken at" + spokenAt);
  EXPECT_NEAR(probeSeconds(recordingPath(id)), interview - origin, 1.0) << "as long as the interview";
  auto lines = storedLines(id);
  EXPECT_EQ(lines.size(), spoken.size()) << "one stored line per turn";
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    double want = spoken[i].at - origin;
    double heard = onsetInRecording(id, want - 1.0);
    EXPECT_NEAR(heard, want, 0.5) << spoken[i].text << " (" << spoken[i].sink << ") where it was spoken";
    if (i < lines.size()) EXPECT_NEAR(lines[i].OffsetMs / 1000.0, heard, 1.5) << "line " << i;
    if (i > 0 && i < lines.size()) EXPECT_GT(lines[i].OffsetMs, lines[i - 1].OffsetMs) << "line " << i;
  }
}

}  // namespace
