// The live session's auto-tune controller on a manual clock: what an adjustment
// does to the running client and the interface, and the backlog rule for reconnects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/stt_auto_tune.hpp"
#include "app_test_access.hpp"
#include "audio/pcm_backlog.hpp"
#include "recording_shell.hpp"
#include "stt/assemblyai_client.hpp"

namespace {

using namespace std::chrono_literals;

struct Controller {
  core::FakeClock clock;
  testsupport::RecordingShell shell;
  app::App app{app::AppOptions{&clock}};
  std::shared_ptr<stt::AssemblyAIClient> client =
      stt::NewAssemblyAIClient("universal-streaming-multilingual", 16000, 0, 450, 1500, "en", 0.55);
  audio::PCMBacklog backlog;
  std::unique_ptr<app::STTAutoTuneController> ctl;

  explicit Controller(std::size_t waitingChunks, std::string micSource = "@DEFAULT_SOURCE@") {
    app.startup(&shell);
    config::Config cfg;
    cfg.ModelID = "universal-streaming-multilingual";
    cfg.MicSource = std::move(micSource);
    ctl = std::make_unique<app::STTAutoTuneController>(app::AppTestAccess::sessions(app), client, cfg);
    ctl->attachBacklog(&backlog);
    for (std::size_t i = 0; i < waitingChunks; ++i) backlog.push(audio::Chunk(3200, 0));
  }
  ~Controller() { app.shutdown(); }

  // Four short lines 2 s apart, 100 s into the session.
  void rapidShortLines() {
    clock.advance(100s);
    for (int i = 0; i < 4; ++i) {
      ctl->observeEvent("committed", "ten chars!", "A");
      clock.advance(2s);
    }
  }
};

TEST(AutoTuneController, AnAdjustmentReachesTheClientAndTheInterface) {
  for (std::size_t waiting : {std::size_t{10}, std::size_t{11}}) {
    Controller c(waiting);
    c.rapidShortLines();
    auto p = c.client->params();
    EXPECT_EQ(p.MinTurnSilenceMs, 550) << waiting;
    EXPECT_DOUBLE_EQ(p.EOTConfidenceThreshold, 0.6) << waiting;
    EXPECT_EQ(c.client->reconnectRequested(), waiting <= 10)
        << "with " << waiting << " chunks waiting the new values wait for the next connection";
    auto tuned = c.shell.eventsNamed("stt:tuned");
    ASSERT_EQ(tuned.size(), 1u);
    EXPECT_EQ(tuned[0].payload["message"], "STT tuned: longer pauses (rapid line splits detected)");
  }
}

// A silent call is a notice that stays while the call is not heard, in the words of
// the settings; a quiet microphone is a passing warning, once per session.
TEST(AutoTuneController, ASilentCallStaysOnScreenUntilHeardAQuietMicrophoneWarnsOnce) {
  Controller c(0);
  for (int i = 0; i <= 300; ++i, c.clock.advance(100ms)) c.ctl->observeLevels(2, 60);  // 30 s
  for (int i = 0; i < 50; ++i, c.clock.advance(100ms)) c.ctl->observeLevels(2, 0);
  c.ctl->observeLevels(20, 0);  // the call is heard
  for (int i = 0; i < 20; ++i) c.ctl->observeLevels(60, 2);
  auto notices = c.shell.eventsNamed("session:notice");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].payload.dump(),
            R"({"kind":"call-audio-silent","down":true,"message":"Call audio is silent — check Call audio in Settings"})");
  EXPECT_EQ(notices[1].payload.dump(), R"({"kind":"call-audio-silent","down":false})");
  auto warnings = c.shell.eventsNamed("audio:level-warning");
  ASSERT_EQ(warnings.size(), 1u) << "no passing warning for the call audio";
  EXPECT_EQ(warnings[0].payload["message"], "Microphone is quiet — check your mic source in Settings");
}

TEST(AutoTuneController, NoMicrophoneWarningWhenTheUserChoseSystemAudioOnlyOrMutedTheMic) {
  Controller noMic(0, "");
  for (int i = 0; i < 20; ++i) noMic.ctl->observeLevels(60, 0);
  EXPECT_TRUE(noMic.shell.eventsNamed("audio:level-warning").empty());

  Controller muted(0);
  ASSERT_TRUE(muted.app.SetMicMuted(true));
  for (int i = 0; i < 20; ++i) muted.ctl->observeLevels(60, 0);
  EXPECT_TRUE(muted.shell.eventsNamed("audio:level-warning").empty());
  // Unmuted and still silent, the microphone is worth a word.
  ASSERT_TRUE(muted.app.SetMicMuted(false));
  muted.ctl->observeLevels(60, 0);
  EXPECT_EQ(muted.shell.eventsNamed("audio:level-warning").size(), 1u);
}

}  // namespace
