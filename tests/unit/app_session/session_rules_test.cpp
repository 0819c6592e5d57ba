// Session rules without audio: the mutual exclusion of the three pipeline kinds,
// starts refused before anything is claimed, pause without a recording, the cost
// estimate and how a check recording is judged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app_test_access.hpp"
#include "cost/cost.hpp"
#include "temp_dir.hpp"

using app::App;
using app::AppTestAccess;

TEST(PipelineExclusion, EveryPairHasItsMessage) {
  // "export" is none of the three known kinds: it gets the general message while something runs
  // and is allowed when nothing does.
  struct Case {
    const char* running;
    const char* kind;
    const char* error;  // empty: allowed
  } cases[] = {
      {"session", "stt-test", "stop the live session before running an STT test"},
      {"sound-check", "stt-test", "stop the sound check before running an STT test"},
      {"session", "sound-check", "stop the live session before recording a sound check"},
      {"stt-test", "sound-check", "stop the STT test before recording a sound check"},
      {"stt-test", "session", "stop the STT test before starting a live session"},
      {"sound-check", "session", "stop the sound check before starting a live session"},
      {"session", "session", ""},  // the start itself then does nothing
      {"session", "export", "another audio pipeline is already running"},
      {"", "export", ""},
      {"", "stt-test", ""},
  };
  for (auto& c : cases) {
    // A new App for each row, so no flag carries over from the row before.
    App a;
    // Held as a std::string so that the comparisons below look at the text and not at pointers.
    std::string running = c.running;
    // At most one flag is raised per row; an empty name raises none.
    AppTestAccess::setCapturing(a, running == "session");
    AppTestAccess::setTestRunning(a, running == "stt-test");
    AppTestAccess::setSoundCheckRunning(a, running == "sound-check");
    auto st = a.ensurePipelineIdle(c.kind);
    // Success is turned into an empty string to match the rows that allow the start.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.running << " then " << c.kind;
  }
  // The same rule seen through a real start: the refusal must come before the capture is claimed,
  // or a failed start would leave the App looking busy.
  App a;
  AppTestAccess::setTestRunning(a, true);
  EXPECT_EQ(a.StartSession(1, false, "en").error().message(), "stop the STT test before starting a live session");
  EXPECT_FALSE(a.IsCaptureActive()) << "nothing claimed";
}

TEST(SessionStart, RefusesAMissingProjectAndPauseNeedsASession) {
  App a;
  for (int64_t id : {0, -3}) EXPECT_EQ(a.StartRecording(id, false).error().message(), "research batch id is required");
  EXPECT_FALSE(a.IsCaptureActive());
  EXPECT_EQ(a.ToggleRecordingPause().error().message(), "no active recording");
  EXPECT_FALSE(a.IsRecordingPaused());
  AppTestAccess::setCapturing(a, true);  // a live session goes off the record too
  // The result tells whether the toggle worked, not the new state: it is true for the resume below
  // as well.
  ASSERT_TRUE(a.ToggleRecordingPause());
  EXPECT_TRUE(a.IsRecordingPaused());
  ASSERT_TRUE(a.ToggleRecordingPause());
  EXPECT_FALSE(a.IsRecordingPaused());
}

TEST(STTCost, RoundedToMillionthsAtTheConfiguredRate) {
  // One second at the default 0.15 an hour is 0.0000416..., rounded to 0.000042. A negative or
  // unreadable rate falls back to the default, and negative seconds cost nothing.
  struct Case {
    const char* rate;  // null: unset
    double seconds, usd;
  } cases[] = {
      {nullptr, 3600, 0.15}, {nullptr, 1, 0.000042}, {nullptr, 0, 0},  {nullptr, -5, 0},
      {"0.6", 1800, 0.3},    {"-1", 3600, 0.15},     {"abc", 3600, 0.15},
  };
  for (auto& c : cases) {
    testsupport::EnvGuard env;
    // Set or unset explicitly, so a value inherited from the environment cannot change the rows
    // for the default rate.
    if (c.rate) env.set("STT_USD_PER_AUDIO_HOUR", c.rate);
    else env.unset("STT_USD_PER_AUDIO_HOUR");
    EXPECT_DOUBLE_EQ(cost::STTUSDFromAudioSeconds(c.seconds), c.usd) << (c.rate ? c.rate : "default") << " " << c.seconds;
  }
}

TEST(SoundCheckResult, JudgesTheFileByItsFormat) {
  testsupport::TempDir dir;
  // Without a stored duration, a WAV file's length comes from its size: 32,044 bytes less the 44
  // of the header, at 32,000 bytes a second, is 1.0 s. A stored duration wins over that. An Ogg
  // file needs its "OggS" mark and enough bytes: 32 pass here, 20 do not. A refused file reports 0
  // s even when a duration was stored.
  struct Case {
    const char* name;
    std::string content;
    double stored;
    bool has;
    double seconds;
  } cases[] = {
      {"check.wav", "RIFF" + std::string(32040, '\0'), 0, true, 1.0},  // 32,044 bytes, no stored duration
      {"stored.wav", "RIFF" + std::string(32040, '\0'), 2.5, true, 2.5},
      {"header-only.wav", "RIFF" + std::string(40, '\0'), 0, false, 0},
      {"not-riff.wav", std::string(100, 'x'), 0, false, 0},
      {"check.OGG", "OggS" + std::string(28, '\0'), 3.2, true, 3.2},
      {"short.ogg", "OggS" + std::string(16, '\0'), 3.2, false, 0},
      {"foreign.ogg", std::string(64, 'x'), 3.2, false, 0},
      {"empty.wav", "", 1, false, 0},
  };
  for (auto& c : cases) {
    auto r = app::soundCheckResultFor(dir.write(c.name, c.content), c.stored);
    EXPECT_EQ(r.HasRecording, c.has) << c.name;
    EXPECT_DOUBLE_EQ(r.DurationSec, c.seconds) << c.name;
  }
  // dir.file gives a path without writing a file; a missing file is reported as no recording.
  EXPECT_FALSE(app::soundCheckResultFor(dir.file("missing.wav"), 1).HasRecording);

  App a;
  EXPECT_EQ(a.PlaySoundCheck().error().message(), "record a sound check first");
  // Stopping when nothing was recorded is no error, unlike playing: it succeeds with an empty
  // result.
  auto none = a.StopSoundCheck().value();
  EXPECT_FALSE(none.HasRecording);
  EXPECT_EQ(none.DurationSec, 0);
  // With 0 as the stored duration, the 1.0 s below is worked out from the file size.
  AppTestAccess::setSoundCheck(a, dir.write("last.wav", "RIFF" + std::string(32040, '\0')), 0);
  EXPECT_TRUE(a.HasSoundCheckRecording());
  EXPECT_DOUBLE_EQ(a.GetSoundCheckRecording().DurationSec, 1.0);
}

// The running session keeps what is down, in the order it went down, with the last
// words of each; a cleared condition goes, and a new session starts with none.
TEST(SessionNotices, TheSessionKeepsWhatIsDownUntilItClears) {
  App a;
  auto shown = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& n : a.GetSessionNotices()) out.emplace_back(n.Kind, n.Message);
    return out;
  };
  // Notices are kept for a running session, so one has to be set before the first is given.
  AppTestAccess::setSession(a, 7, 1, 2);
  a.emitSessionNotice("microphone", true, "Microphone disconnected — your voice is not being recorded");
  a.emitSessionNotice("stt", true, "Transcript paused. Recording continues.");
  // The same kind again replaces the message but keeps its place, so the microphone still comes
  // before "stt" below.
  a.emitSessionNotice("microphone", true, "Microphone sends no sound — your voice is not being recorded");
  // Clearing a condition that was never down adds no entry.
  a.emitSessionNotice("disk", false, "");
  EXPECT_THAT(shown(), testing::ElementsAre(
                           std::pair("microphone", "Microphone sends no sound — your voice is not being recorded"),
                           std::pair("stt", "Transcript paused. Recording continues.")));
  a.emitSessionNotice("microphone", false, "");
  EXPECT_THAT(shown(), testing::ElementsAre(std::pair("stt", "Transcript paused. Recording continues.")));

  // Zeros stand for no session; the "stt" notice is still down at this point and must not outlive
  // its session.
  AppTestAccess::setSession(a, 0, 0, 0);
  EXPECT_TRUE(shown().empty()) << "no session, nothing down";
  AppTestAccess::setSession(a, 8, 2, 2);
  EXPECT_TRUE(shown().empty()) << "what the last session had is not this one's";
  // The new session keeps its own notices, which shows the list was emptied and not switched off.
  a.emitSessionNotice("call-audio", true, "Call audio disconnected — the other side is not being recorded");
  EXPECT_EQ(shown().size(), 1u);
}
