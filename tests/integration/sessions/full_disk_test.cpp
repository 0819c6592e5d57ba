// A recording-only session whose disk (recordings and database on a small tmpfs)
// fills up mid-interview and is freed again: the researcher is told, the audio
// waits in memory and the recording comes out whole and in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app_test_access.hpp"
#include "audio/pcm.hpp"
#include "audio/recording_segments.hpp"
#include "core/fs.hpp"
#include "audio_session_fixture.hpp"
#include "small_disk.hpp"

using app::AppTestAccess;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class FullDisk : public audiotest::AudioSessionTest {
 protected:
  void beforeStartup() override {
    disk_ = std::make_unique<testsupport::SmallDisk>(tmp_.file("disk"), "24m");
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
    dataDir_ = disk_->path();
  }
  void TearDown() override {
    AudioSessionTest::TearDown();
    disk_.reset();
  }

  double recorded() { return AppTestAccess::recordedSeconds(app_); }
  // The notices of one kind as (down, message) pairs, in order.
  std::vector<std::pair<bool, std::string>> notices(const std::string& kind) {
    std::vector<std::pair<bool, std::string>> out;
    for (auto& e : shell_.eventsNamed("session:notice"))
      if (e.payload["kind"] == kind)
        out.emplace_back(e.payload["down"].get<bool>(), e.payload["message"].is_string() ? e.payload["message"].get<std::string>() : "");
    return out;
  }

  std::unique_ptr<testsupport::SmallDisk> disk_;
};

TEST_F(FullDisk, RecordingThroughAFullDiskComesOutWholeAndInOrder) {
  call("StartRecording", ordered_json::array({project_, true}));
  auto id = activeCallID();
  ASSERT_TRUE(waitFor([&] { return recorded() >= 1.0; }));

  disk_->fill();
  auto fullAt = core::SteadyClock::now();
  double speechFrom = recorded();
  auto player = play(speech("The onboarding took far too long for our team, and nobody told us why."));
  ASSERT_TRUE(player.wait());
  double speechTo = recorded();
  EXPECT_TRUE(waitFor([&] { return !notices("disk").empty(); }, 10s)) << "the full disk is not shown";
  std::this_thread::sleep_until(fullAt + 12s);  // the disk stays full for a while
  disk_->release();
  EXPECT_TRUE(waitFor([&] { return notices("disk").size() >= 2; }, 10s)) << "the notice never clears";
  double freedAt = recorded();
  ASSERT_TRUE(waitFor([&] { return recorded() >= freedAt + 2.0; }));
  double total = recorded();
  call("StopSession");

  auto shown = notices("disk");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].first);
  EXPECT_THAT(shown[0].second, testing::HasSubstr("Disk full"));
  EXPECT_FALSE(shown[1].first) << "cleared once the held audio is written";

  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty());
  auto file = recordingPath(id);
  double seconds = probeSeconds(file);
  EXPECT_GE(seconds, total - 0.1) << "nothing recorded while the disk was full is lost";
  EXPECT_LE(seconds, total + 0.8);
  auto pcm = decode(file);
  EXPECT_GT(levelBetween(pcm, speechFrom + 0.3, speechTo - 0.3), 0.01) << "the speech played while the disk was full is in its place";
  EXPECT_LT(levelBetween(pcm, speechTo + 1.0, freedAt), 0.005) << "and the silence after it";
}

// A continued interview is finished by appending its new run to the first one; with
// less free space than that run the stop fails, says which files, and leaves the
// call interrupted with all its audio, to be finished once there is space.
TEST_F(FullDisk, AStopThatCannotFinishTheRecordingSaysSoAndLeavesTheCallInterrupted) {
  ASSERT_TRUE(core::makeDirs(dataDir_ + "/recordings", 0700));
  auto s = storage::OpenSQLite(dbPath()).value();
  auto id = s->StartRecordingCall(core::Context(), project_).value();
  s->Close();
  auto runName = [&](int run) { return "call_" + std::to_string(id) + ".run" + std::to_string(run) + ".ogg"; };
  {
    auto rec = audio::OpenRecorderByExtension(dataDir_ + "/recordings/" + runName(1), 16000).value();
    ASSERT_TRUE(rec->Write(audio::Chunk(2 * 32000, 0)));
    ASSERT_TRUE(rec->Close());
  }
  call("ContinueInterruptedInterview", ordered_json::array({id}));
  ASSERT_TRUE(waitFor([&] { return recorded() >= 8.0; }));
  // No room left at all: a quiet run's pages are small enough to fit a few kilobytes.
  disk_->fill();
  auto stopped = bindings_.call("StopSession", ordered_json::array());
  EXPECT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.error, testing::HasSubstr("append " + runName(2) + " to " + runName(1)));
  EXPECT_THAT(stopped.error, testing::HasSubstr("no space left on device"));
  EXPECT_FALSE(call("IsCaptureActive").get<bool>());

  auto told = call("GetInterruptedInterview");
  ASSERT_TRUE(told.is_object()) << told.dump();
  EXPECT_EQ(told["callId"], id);
  double recordedMs = told["recordedMs"].get<double>();
  EXPECT_GT(recordedMs, 9500) << "both runs are still there";

  disk_->release();
  call("FinishInterruptedInterview", ordered_json::array({id}));
  auto d = callDetail(id);
  EXPECT_FALSE(d.EndedAt.empty());
  EXPECT_NEAR(probeSeconds(recordingPath(id)) * 1000, recordedMs, 150) << "one file with every run";
}

}  // namespace
