/*
 * Checks what the App tells the desktop: when it refuses to close, which events it emits and with
 * what JSON, how often audio levels may pass, and the title and version texts. Most App tests
 * attach a RecordingShell and compare the events it collected, while AppTestAccess sets internal
 * state directly so that no real recording is needed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app_test_access.hpp"
#include "events/payloads.hpp"
#include "recording_shell.hpp"
#include "temp_dir.hpp"

using app::App;
using app::AppTestAccess;
using namespace std::chrono_literals;

namespace {
// The clock comes before the App because the App is given its address. Attaching is a separate
// step so that a test can also act before startup.
struct Fixture {
  core::FakeClock clock;
  App a{app::AppOptions{.clock = &clock}};
  testsupport::RecordingShell shell;
  void attach() { a.startup(&shell); }
};
}  // namespace

// The quit state is decided first and capturing matters only in the normal state. Stopping blocks
// even after capture is cleared, and allowed lets the window close even while capture is still
// reported.
TEST(QuitBlocking, FollowsQuitStateThenCapture) {
  struct Case {
    const char* name;
    int32_t quitState;
    bool capturing;
    bool blocked;
  } cases[] = {
      {"idle", App::kQuitNormal, false, false},
      {"capturing", App::kQuitNormal, true, true},
      {"stop in progress with capture already cleared", App::kQuitStopping, false, true},
      {"quit allowed even if capture still reported", App::kQuitAllowed, true, false},
  };
  for (auto& c : cases) {
    Fixture f;
    f.attach();
    AppTestAccess::setQuitState(f.a, c.quitState);
    AppTestAccess::setCapturing(f.a, c.capturing);
    EXPECT_EQ(f.a.beforeClose(), c.blocked) << c.name;
    // Asked twice, because a refusal must not change the answer to the next attempt.
    EXPECT_EQ(f.a.beforeClose(), c.blocked) << c.name;
    auto blocked = f.shell.eventsNamed("recording:exit-blocked");
    ASSERT_EQ(blocked.size(), c.blocked ? 2u : 0u) << "one event per close attempt: " << c.name;
    if (c.blocked) EXPECT_EQ(blocked[0].payload.dump(), R"({"message":"Recording in progress"})");
  }
}

TEST(Events, NothingIsEmittedBeforeStartupOrAfterShutdown) {
  Fixture f;
  AppTestAccess::setCapturing(f.a, true);
  // Closing is refused even without a shell; only the event is missing.
  EXPECT_TRUE(f.a.beforeClose());
  f.a.emitError("boom");
  f.a.emitAudioLevels(1, 2);
  f.attach();
  EXPECT_TRUE(f.shell.events().empty());
  // Shutdown sends exactly one event, the idle status, before it lets go of the shell.
  f.a.shutdown();  // stops the session while the shell still hears it
  ASSERT_EQ(f.shell.events().size(), 1u);
  EXPECT_EQ(f.shell.events()[0].payload["sttStatus"], "Idle");
  f.a.emitError("after the shell is gone");
  EXPECT_EQ(f.shell.events().size(), 1u);
}

// A given id is kept, a partial line without one gets "partial", and a committed line without one
// gets the next "utt-" number. The time drops fractions and does not wrap at an hour: 59900 ms is
// 00:59, and 3723000 ms is 3723 s, or 62:03.
TEST(Events, TranscriptLinesCarryTheirBatchIdAndTheirPlaceInTheRecording) {
  Fixture f;
  f.attach();
  auto meta = storage::batchSpeakerMetaFromEvent("A");
  f.a.emitTranscript(events::kTranscriptCommitted, "Hello", meta, "b_00112233aabbccdd", 59900);
  f.a.emitTranscript(events::kTranscriptPartial, "How a", meta, "", 60100);
  // A line the stopping session could not store still gets an id of its own.
  f.a.emitTranscript(events::kTranscriptCommitted, "How are you", meta, "", 3723000);
  auto evs = f.shell.events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].payload.dump(),
            R"({"id":"b_00112233aabbccdd","speaker":"Speaker","text":"Hello","timestamp":"00:59","offsetMs":59900,"speakerId":"A"})");
  EXPECT_EQ(evs[1].payload["id"], "partial");
  EXPECT_EQ(evs[1].payload["timestamp"], "01:00");
  EXPECT_EQ(evs[2].payload["id"], "utt-1");
  EXPECT_EQ(evs[2].payload["timestamp"], "62:03");

  AppTestAccess::resetUtterances(f.a);  // a new session starts again at utt-1
  f.a.emitTestTranscript(events::kTranscriptCommitted, "x", meta, 0);
  f.a.emitTestTranscript(events::kTranscriptPartial, "y", storage::batchSpeakerMetaFromEvent("pEnDiNg"), 0);
  // The shell keeps the earlier events, so the new ones are at 3 and 4. Test transcripts name the
  // speaker "Speaker A" where the session's line said "Speaker", and a pending speaker in any
  // letter case gets the plain label.
  evs = f.shell.events();
  EXPECT_EQ(evs[3].payload["id"], "utt-1");
  EXPECT_EQ(evs[3].payload["speaker"], "Speaker A");
  EXPECT_EQ(evs[4].payload["speaker"], "Speaker");
}

TEST(Events, PayloadsOmitEmptyMessagesAndClampProgress) {
  struct Case {
    core::Json got;
    const char* want;
  } cases[] = {
      {events::SessionNoticePayload{"stt", false, ""}, R"({"kind":"stt","down":false})"},
      {events::SessionNoticePayload{"disk", true, "Could not write audio. The recording stays open."},
       R"({"kind":"disk","down":true,"message":"Could not write audio. The recording stays open."})"},
      {events::CaptureStatusPayload{"Stopped", "16kHz mono PCM", "Idle", 0, ""},
       R"({"sourceLabel":"Stopped","sampleRate":"16kHz mono PCM","sttStatus":"Idle","latencyMs":0})"},
      {events::CaptureStatusPayload{"S", "16kHz mono PCM", "Streaming", 42, "STT test listening"},
       R"({"sourceLabel":"S","sampleRate":"16kHz mono PCM","sttStatus":"Streaming","latencyMs":42,"message":"STT test listening"})"},
      {events::VelmoraUploadProgressPayload{"uploading", 140}, R"({"stage":"uploading","percent":100})"},
      {events::VelmoraUploadProgressPayload{"preparing", -3}, R"({"stage":"preparing","percent":0})"},
      {events::AudioLevelsPayload{12.5, 0}, R"({"system":12.5,"mic":0.0})"},
  };
  // Comparing the dumped text also fixes the order of the keys. An empty message is left out, but
  // a zero latency stays. Percent is held to 0 to 100, so 140 becomes 100 and -3 becomes 0.
  for (auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(Events, TimestampsUseWholeSecondsAndUnwrappedMinutes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{0s, "00:00"}, {59900ms, "00:59"}, {60s, "01:00"}, {65s, "01:05"}, {2h, "120:00"}, {-3s, "00:00"}};
  // Part seconds are cut and not rounded, and a negative time shows as 00:00.
  for (auto& c : cases) EXPECT_EQ(events::formatTimestamp(c.d), c.want);
}

TEST(Events, SessionNoticeAndErrorReachTheShell) {
  Fixture f;
  f.attach();
  f.a.emitSessionNotice("capture", true, "Audio input dropped. Reconnecting. The recording stays open.");
  f.a.emitSessionNotice("capture", false, "ignored when clearing");
  f.a.emitError("UpdateCallProfile: call id is required");
  auto evs = f.shell.events();
  ASSERT_EQ(evs.size(), 3u);
  // Clearing a notice drops the message that was passed with it.
  EXPECT_EQ(evs[1].payload.dump(), R"({"kind":"capture","down":false})");
  EXPECT_EQ(evs[2].name, "transcription:error");
  EXPECT_EQ(evs[2].payload["message"], "UpdateCallProfile: call id is required");
}

TEST(LevelGate, AllowsOnePerHundredMilliseconds) {
  core::FakeClock clock;
  app::LevelEmitGate gate(clock);
  EXPECT_TRUE(gate.allow()) << "the first call of a new gate";
  EXPECT_FALSE(gate.allow());
  clock.advance(99ms);
  EXPECT_FALSE(gate.allow());
  clock.advance(1ms);
  // The refusal at 99 ms must not restart the interval, or this call only 1 ms later would be
  // refused too.
  EXPECT_TRUE(gate.allow());
}

TEST(Title, BranchInBracketsOrThePlainTitle) {
  EXPECT_EQ(app::appTitleFromBranch("main\n"), "Velmora Live [main]");
  EXPECT_EQ(app::appTitleFromBranch("  \n"), "Velmora Live");

  testsupport::TempDir dir;
  // getcwd allocates the buffer, which is freed at the end. The working directory belongs to the
  // whole process, so it is restored for the tests that follow.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(app::appTitle(), "Velmora Live") << "outside a repository";
  // The branch name and identity are given here so that the user's git settings do not matter. The
  // empty commit gives the later detach something to point at.
  ASSERT_EQ(system("git init -q -b feature/x . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m i"), 0);
  EXPECT_EQ(app::appTitle(), "Velmora Live [feature/x]");
  ASSERT_EQ(system("git checkout -q --detach"), 0);
  EXPECT_EQ(app::appTitle(), "Velmora Live") << "a detached head prints no branch";
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

TEST(Version, IsTheTrimmedBakedValueOrDev) {
  // This literal has to change together with the baked version.
  EXPECT_EQ(App().AppVersion(), "0.1.9");
  EXPECT_EQ(app::versionText(" 1.2.3\n"), "1.2.3");
  EXPECT_EQ(app::versionText(""), "dev");
  EXPECT_EQ(app::versionText(" \t "), "dev");
}
