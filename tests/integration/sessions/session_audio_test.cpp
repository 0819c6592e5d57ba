// Recording-only sessions and the sound check through the operation bindings,
// with a real database, the private PulseAudio daemon (speech from espeak-ng
// played into the null sink, a second null sink's monitor as the microphone),
// real ffmpeg/ffprobe, and the quit rules around a running recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_test_access.hpp"
#include "audio/pcm.hpp"
#include "audio/recording_segments.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"
#include "audio_session_fixture.hpp"

using app::AppTestAccess;
using audiotest::PulseServer;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class SessionAudio : public audiotest::AudioSessionTest {
 protected:
  // A sine tone on the test microphone for `seconds`.
  std::string tone(double seconds) {
    auto path = tmp_.file("tone.wav");
    auto r = core::runCapture(core::Context(), {"sox", "-n", "-r", "16000", "-c", "1", path, "synth",
                                                std::to_string(seconds), "sine", "440", "vol", "0.5"});
    EXPECT_TRUE(r && r->status.success()) << "sox failed";
    return path;
  }

  // Waits (on the recorder's own count) until the session has recorded `seconds`.
  void waitRecorded(double seconds, std::chrono::seconds limit = 8s) {
    auto until = core::SteadyClock::now() + limit;
    while (AppTestAccess::recordedSeconds(app_) < seconds && core::SteadyClock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(AppTestAccess::recordedSeconds(app_), seconds) << "the recording did not grow";
  }
};

}  // namespace

TEST_F(SessionAudio, RecordingOnlySessionRecordsSpeechPausesAndEndsTheCall) {
  call("StartRecording", ordered_json::array({project_, false}));
  ASSERT_TRUE(call("IsCaptureActive").get<bool>());
  auto id = activeCallID();
  auto status = shell_.eventsNamed("capture:status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload["sttStatus"], "Recording");
  EXPECT_EQ(status.back().payload["message"], "Recording audio locally");

  // A second start while recording changes nothing.
  call("StartRecording", ordered_json::array({project_, true}));
  EXPECT_EQ(activeCallID(), id);

  waitRecorded(0.5);
  auto player = play(speech("The onboarding took far too long for our team."));
  ASSERT_TRUE(player.wait());
  waitRecorded(3.0);

  // Three seconds paused: captured, not written.
  auto started = core::SteadyClock::now();
  call("ToggleRecordingPause");
  EXPECT_TRUE(call("IsRecordingPaused").get<bool>());
  double atPause = AppTestAccess::recordedSeconds(app_);
  std::this_thread::sleep_for(3s);  // the pause being measured
  EXPECT_NEAR(AppTestAccess::recordedSeconds(app_), atPause, 0.25) << "nothing written while paused";
  call("ToggleRecordingPause");
  waitRecorded(atPause + 1.0);
  double wall = std::chrono::duration<double>(core::SteadyClock::now() - started).count();
  double recorded = AppTestAccess::recordedSeconds(app_);

  call("StopSession");
  EXPECT_FALSE(call("IsCaptureActive").get<bool>());
  EXPECT_FALSE(call("IsRecordingPaused").get<bool>());
  EXPECT_EQ(shell_.eventsNamed("capture:status").back().payload["sttStatus"], "Idle");
  EXPECT_EQ(call("GetCaptureStatus")["sttStatus"], "Idle");

  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty()) << "the call is ended";
  EXPECT_TRUE(d.TranscriptFinalized);
  EXPECT_TRUE(d.RecordingOnly);
  EXPECT_THAT(d.AudioPath, testing::MatchesRegex("recordings/call_" + std::to_string(id) + "\\.(ogg|wav)"));
  auto file = recordingPath(id);
  struct stat folder{};
  ASSERT_EQ(::stat(core::dirName(file).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u) << "other accounts cannot list or read recordings";
  double seconds = probeSeconds(file);
  // The stop also writes what the capture still held: never less than was written, and
  // no more than a moment's backlog beyond it.
  EXPECT_GE(seconds, recorded - 0.1);
  EXPECT_LE(seconds, recorded + 0.8);
  EXPECT_NEAR(recorded - atPause, wall - 3.0, 0.6) << "the pause is missing from the file";
  auto pcm = decode(file);
  EXPECT_GT(levelBetween(pcm, 0, atPause), 0.01) << "the speech is in the file";
}

TEST_F(SessionAudio, MutingTheMicrophoneSilencesItWithinOneTick) {
  call("StartRecording", ordered_json::array({project_, true}));
  auto id = activeCallID();
  waitRecorded(0.3);
  auto player = play(tone(6), "velmora_mic");
  // The tone is audible once the microphone's level shows in the file's count.
  waitRecorded(AppTestAccess::recordedSeconds(app_) + 2.0);
  call("SetMicMuted", ordered_json::array({true}));
  double mutedAt = AppTestAccess::recordedSeconds(app_);
  EXPECT_TRUE(call("IsMicMuted").get<bool>());
  waitRecorded(mutedAt + 1.5);
  call("StopSession");
  player.kill();
  (void)player.wait();

  auto pcm = decode(recordingPath(id));
  EXPECT_GT(levelBetween(pcm, mutedAt - 1.0, mutedAt - 0.1), 0.05) << "the tone was recorded before muting";
  EXPECT_LT(levelBetween(pcm, mutedAt + 0.1, mutedAt + 1.4), 0.005) << "silent from the next tick on";
}

// The call audio's device going away is told at once in the settings' words, the
// microphone goes on being recorded meanwhile, and the device is opened again once back.
TEST_F(SessionAudio, CaptureSourceVanishingKeepsTheFileOpenAndGrowing) {
  // A named monitor is captured as it is (the default one would follow the next default output).
  env_.set("AUDIO_SOURCE", "velmora_null.monitor");
  call("StartRecording", ordered_json::array({project_, true}));
  auto id = activeCallID();
  waitRecorded(0.5);
  auto notices = [&](bool down) {
    int n = 0;
    for (auto& e : shell_.eventsNamed("session:notice"))
      if (e.payload["kind"] == "call-audio" && e.payload["down"] == down) ++n;
    return n;
  };
  ASSERT_TRUE(PulseServer::run("pactl unload-module $(pactl list short modules | awk '/sink_name=velmora_null/ {print $1}')"));
  bool down = waitFor([&] { return notices(true) >= 1; });
  double lostAt = AppTestAccess::recordedSeconds(app_);
  bool grewWhileGone = waitFor([&] { return AppTestAccess::recordedSeconds(app_) >= lostAt + 1.0; }, 5s);
  ASSERT_TRUE(PulseServer::run("pactl load-module module-null-sink sink_name=velmora_null rate=48000 >/dev/null && "
                               "pactl set-default-sink velmora_null"));
  ASSERT_TRUE(down) << "no call-audio-down notice";
  EXPECT_TRUE(grewWhileGone) << "the microphone is recorded while the call audio is gone";
  ASSERT_TRUE(waitFor([&] { return notices(false) >= 1; }, 20s)) << "no call-audio-up notice";
  EXPECT_EQ(shell_.eventsNamed("session:notice")[0].payload["message"],
            "Call audio disconnected — the other side is not being recorded");
  double afterRestart = AppTestAccess::recordedSeconds(app_);
  waitRecorded(afterRestart + 1.0);
  call("StopSession");
  EXPECT_GT(probeSeconds(recordingPath(id)), afterRestart + 0.7) << "one file, still growing after the restart";
}

// A call left active by a process that died, with the segment its run recorded on
// disk and two stored lines, is told as interrupted until the user finishes it (its
// recording is that segment), continues it (a new run, both joined at the stop) or
// starts another interview (which finishes it first). It is never resumed unasked.
TEST_F(SessionAudio, AnInterruptedCallIsFinishedContinuedOrEndedByTheNextInterview) {
  struct Case {
    std::string name, op;
    bool resumed;
  } cases[] = {{"finish it", "FinishInterruptedInterview", false},
               {"continue it", "ContinueInterruptedInterview", true},
               {"start another", "StartRecording", false}};
  ASSERT_TRUE(core::makeDirs(tmp_.file("recordings"), 0700));
  auto toneRun = decode(tone(2.0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = storage::OpenSQLite(tmp_.file("velmora.sqlite")).value();
    auto id = s->StartRecordingCall(core::Context(), project_).value();
    for (auto [text, at] : {std::pair{"The onboarding was slow.", 300}, {"It took a week.", 1500}})
      ASSERT_TRUE(s->InsertTranscriptLine(core::Context(), text, storage::batchSpeakerMetaFromEvent("A"), at));
    s->Close();
    auto firstRun = tmp_.file("recordings/call_" + std::to_string(id) + ".run1.ogg");
    {
      auto rec = audio::OpenRecorderByExtension(firstRun, 16000).value();
      ASSERT_TRUE(rec->Write(toneRun));
      ASSERT_TRUE(rec->Close());
    }
    double earlier = probeSeconds(firstRun);

    auto told = call("GetInterruptedInterview");
    ASSERT_TRUE(told.is_object()) << told.dump();
    EXPECT_EQ(told["callId"], id);
    EXPECT_EQ(told["projectId"], project_);
    EXPECT_EQ(told["projectName"], "Interviews");
    EXPECT_EQ(told["lines"], 2);
    EXPECT_TRUE(told["recordingOnly"].get<bool>());
    EXPECT_NEAR(told["recordedMs"].get<double>() / 1000, earlier, 0.05);
    EXPECT_FALSE(told["startedAt"].get<std::string>().empty());

    if (c.op == "StartRecording") call(c.op, ordered_json::array({project_, false}));
    else call(c.op, ordered_json::array({id}));
    EXPECT_TRUE(call("GetInterruptedInterview").is_null()) << "nothing is interrupted any more";
    EXPECT_EQ(call("IsCaptureActive").get<bool>(), c.op != "FinishInterruptedInterview");
    EXPECT_EQ(activeCallID() == id, c.resumed) << "resumed only when continued";
    double resumed = 0;
    if (c.resumed) {
      waitRecorded(0.5);
      auto player = play(speech("The onboarding took far too long for our team."));
      ASSERT_TRUE(player.wait());
      waitRecorded(3.0);
      resumed = AppTestAccess::recordedSeconds(app_);
      // The clock goes on from the earlier run, on the recording's time line.
      EXPECT_NEAR(call("GetSessionClock")["recordedMs"].get<double>() / 1000, earlier + resumed, 0.3);
    }
    call("StopSession");

    auto d = callDetail(id);
    EXPECT_FALSE(d.EndedAt.empty());
    EXPECT_THAT(d.Transcript, testing::HasSubstr("It took a week."));
    EXPECT_EQ(d.AudioPath, "recordings/call_" + std::to_string(id) + ".ogg");
    auto file = recordingPath(id);
    EXPECT_GE(probeSeconds(file), earlier + resumed - 0.1) << "every run's audio, in order";
    EXPECT_LE(probeSeconds(file), earlier + resumed + 0.8) << "every run's audio, in order";
    EXPECT_NEAR(call("GetCall", ordered_json::array({id}))["recordedMs"].get<double>() / 1000, probeSeconds(file), 0.05)
        << "the length the screens show is the file's";
    auto pcm = decode(file);
    EXPECT_GT(levelBetween(pcm, 0.2, 1.8), 0.1) << "the first run's tone comes first";
    if (c.resumed) {
      EXPECT_GT(levelBetween(pcm, earlier + 0.3, earlier + resumed), 0.01) << "then the resumed run's speech";
    }
    EXPECT_FALSE(core::fileExists(firstRun)) << "the segments go once the call refers to the joined file";
    EXPECT_EQ(bindings_.call(c.op == "StartRecording" ? "FinishInterruptedInterview" : c.op, ordered_json::array({id})).error,
              "the interview is no longer interrupted");
  }
}

// A stop racing a start (from another thread, or right after it returned, before the
// pipeline ran) leaves no recorder open, no encoder running and no call without audio.
TEST_F(SessionAudio, StopRacingAStartLeavesNothingOpenAndEveryCallWithItsRecording) {
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    auto delay = std::chrono::milliseconds(i % 4 * 7);
    if (i % 2 == 0) {
      std::thread stopper([&] {
        std::this_thread::sleep_for(delay);
        call("StopSession");
      });
      call("StartRecording", ordered_json::array({project_, true}));
      stopper.join();
    } else {
      call("StartRecording", ordered_json::array({project_, true}));
      std::this_thread::sleep_for(delay);
    }
    call("StopSession");
    EXPECT_FALSE(call("IsCaptureActive").get<bool>());
    EXPECT_FALSE(AppTestAccess::hasRecorder(app_)) << "no recorder left open";
    EXPECT_EQ(activeCallID(), 0) << "no call left active";
  }
  auto s = storage::OpenSQLite(tmp_.file("velmora.sqlite")).value();
  auto ended = s->ListEndedCalls(core::Context()).value();
  s->Close();
  EXPECT_FALSE(ended.empty());
  for (auto& c : ended) {
    auto d = callDetail(c.ID);
    EXPECT_FALSE(d.AudioPath.empty()) << "call " << c.ID << " has its recording";
    EXPECT_TRUE(core::fileExists(tmp_.path() + "/" + d.AudioPath)) << d.AudioPath;
  }
  // Every encoder child has exited (the app's own children, by their parent id).
  auto children = core::runCapture(core::Context(), {"pgrep", "-P", std::to_string(::getpid()), "ffmpeg"});
  ASSERT_TRUE(children);
  EXPECT_EQ(core::trim(children->out), "") << "an encoder is still running";
}

TEST_F(SessionAudio, StopWithAStuckTranscriptInsertStillFinalises) {
  call("StartRecording", ordered_json::array({project_, true}));
  auto id = activeCallID();
  waitRecorded(0.3);
  AppTestAccess::holdPendingCommit(app_);
  auto started = core::SteadyClock::now();
  call("StopSession");
  EXPECT_GE(core::SteadyClock::now() - started, 5s);
  AppTestAccess::releasePendingCommit(app_);
  auto errors = shell_.eventsNamed("transcription:error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().payload["message"], "timed out waiting for transcript commits before session finalize");
  EXPECT_FALSE(callDetail(id).EndedAt.empty());
}

TEST_F(SessionAudio, QuitAfterStoppingRecordingFinalisesAndQuits) {
  call("StartRecording", ordered_json::array({project_, true}));
  auto id = activeCallID();
  waitRecorded(0.3);
  EXPECT_TRUE(app_.beforeClose());
  EXPECT_EQ(shell_.eventsNamed("recording:exit-blocked").size(), 1u) << "exactly one per close attempt";
  call("QuitAfterStoppingRecording");
  EXPECT_EQ(shell_.quits(), 1);
  EXPECT_FALSE(app_.beforeClose()) << "closing is allowed now";
  EXPECT_EQ(shell_.eventsNamed("recording:exit-blocked").size(), 1u);
  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty());
  EXPECT_FALSE(d.AudioPath.empty());
}

TEST_F(SessionAudio, SoundCheckRecordsReportsAndPlaysBack) {
  ordered_json settings{{"audioSource", "@DEFAULT_SYSTEM@"}, {"micSource", "velmora_mic.monitor"},
                        {"sttModel", "universal-streaming-multilingual"}};
  call("StartSoundCheck", ordered_json::array({settings}));
  EXPECT_TRUE(call("IsSoundCheckActive").get<bool>());
  auto refused = bindings_.call("StartRecording", ordered_json::array({project_, true}));
  EXPECT_EQ(refused.error, "stop the sound check before starting a live session");

  auto player = play(speech("Testing one two three."));
  ASSERT_TRUE(player.wait());
  ASSERT_TRUE(waitFor([&] {
    for (auto& e : shell_.eventsNamed("audio:levels"))
      if (e.payload["system"].get<double>() > 1) return true;
    return false;
  })) << "no system level above 1 %";
  auto result = call("StopSoundCheck");
  EXPECT_FALSE(call("IsSoundCheckActive").get<bool>());
  EXPECT_TRUE(result["hasRecording"].get<bool>());
  EXPECT_GT(result["durationSec"].get<double>(), 1.0);
  auto last = shell_.eventsNamed("audio:levels").back().payload;
  EXPECT_EQ(last, (ordered_json{{"system", 0.0}, {"mic", 0.0}})) << "meters reset when the check ends";
  EXPECT_EQ(call("GetSoundCheckRecording"), result);

  call("PlaySoundCheck");
  EXPECT_TRUE(call("IsSoundCheckPlaybackActive").get<bool>());
  call("StopSoundCheckPlayback");
  EXPECT_FALSE(call("IsSoundCheckPlaybackActive").get<bool>());
}
