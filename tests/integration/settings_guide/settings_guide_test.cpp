// Settings and the interview guide through the operation bindings, over a real
// database and the dev cloud: saving and reading settings, the auto-tune
// difference, a linked project's guide saved to the cloud and snapshotted into
// a call, and the cursor walking it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "devcloud_fixture.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"
#include "velmora/client.hpp"
#include "velmora/endpoint.hpp"
#include "velmora/token_store.hpp"

using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary directory, database, shell and app, while the dev cloud is
// shared by the suite and reset before each test. Operations go through the bindings as JSON, and
// a second connection to the same database file checks or prepares what the app stores.
class SettingsGuideTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The guard keeps an existing server if the suite is set up again in the same process, as
    // happens when tests are repeated.
    if (!cloud_) cloud_ = std::make_unique<testsupport::DevCloud>();
  }
  void SetUp() override {
    cloud_->reset();
    env_.set("XDG_CONFIG_HOME", tmp_.path());
    env_.set("VELMORA_LOCAL_HOST", cloud_->localHostSpec());
    env_.set("DB_PATH", tmp_.file("velmora.sqlite"));
    env_.set("RECORDINGS_DIR", tmp_.file("recordings"));
    env_.set("EXPORT_DIR", tmp_.file("exports"));
    // Values from the developer's own shell would otherwise show through as defaults, for instance
    // in the check that a confidence of 0 reads back as 0.55.
    for (auto* v : {"AUDIO_SOURCE", "MIC_SOURCE", "STT_MODEL", "ASSEMBLYAI_STT_MODEL", "STT_EOT_CONFIDENCE",
                    "STT_MIN_TURN_SILENCE_MS", "STT_MAX_TURN_SILENCE_MS", "MAX_SPEAKERS"})
      env_.unset(v);
    // Comes last, so that whatever the startup reads from the environment already points at the
    // temporary directory and the dev cloud.
    app_.startup(&shell_);
  }

  // Calls an operation as the interface does; the JSON result, or fails the test.
  ordered_json call(const std::string& op, const ordered_json& args = ordered_json::array()) {
    auto r = bindings_.call(op, args);
    // A failed operation is recorded but does not stop the test: the caller goes on with a null
    // value, and a typed get such as get<std::string>() on it then throws.
    EXPECT_TRUE(r.ok()) << op << ": " << r.error;
    return r.ok() ? ordered_json::parse(r.json) : ordered_json();
  }
  std::string callError(const std::string& op, const ordered_json& args) {
    auto r = bindings_.call(op, args);
    EXPECT_FALSE(r.ok()) << op << " succeeded: " << r.json;
    return r.error;
  }

  // Opens a separate connection to the database file the app was given. The tests close it before
  // they call the next operation through the bindings.
  storage::StorePtr store() {
    auto s = storage::OpenSQLite(tmp_.file("velmora.sqlite"));
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  // Signs the app in by writing a token file at the path for the active endpoint, then asks the
  // app for its client. The expiry lies an hour ahead so the token is still current throughout the
  // test.
  std::shared_ptr<velmora::Client> connect() {
    auto issued = cloud_->issueTokens();
    auto path = velmora::TokenPathForTarget(velmora::ActiveEndpoint().value().ID).value();
    EXPECT_TRUE(velmora::saveToken(path, {issued["access_token"], issued["refresh_token"],
                                          std::chrono::system_clock::now() + 1h}));
    return app_.velmoraAPI().value();
  }

  // A project linked to a new cloud folder.
  std::pair<int64_t, std::string> linkedProject(velmora::Client& client) {
    auto folder = client.CreateLiveSyncFolder(core::Context(), {.Name = "Onboarding"});
    EXPECT_TRUE(folder) << folder.error().message();
    auto s = store();
    auto project = s->CreateResearchBatch(core::Context(), "Onboarding").value();
    // The link is made directly in the table: the project counts as linked once its row carries
    // the cloud folder's ID. A project created without this step stays local.
    EXPECT_TRUE(s->withConn(core::Context(), [&](storage::sqlite::Conn& c) {
      return c.exec("UPDATE research_batches SET core_folder_id = ? WHERE id = ?", folder->ID, project.ID);
    }));
    s->Close();
    return {project.ID, folder->ID};
  }

  // Declaration order matters: members are destroyed in reverse, so the app goes before the shell
  // it points to, the environment and the directory holding its database. The bindings are built
  // from the app and must follow it.
  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  testsupport::RecordingShell shell_;
  app::App app_;
  app::Bindings bindings_ = app::makeBindings(app_);
  static inline std::unique_ptr<testsupport::DevCloud> cloud_;
};

// The block minutes add up to the total of 60, and the middle block has no questions, so that both
// the scaling and the cursor's skipping can be checked.
const char* kGuide = R"({"intro":"Welcome","total_minutes":60,"blocks":[
  {"id":"warm","title":"Warm-up","minutes":10,"questions":[{"id":"q1","text":"Your role?"},{"id":"q2","text":"Your team?"}]},
  {"id":"tools","title":"Tools","minutes":20,"questions":[]},
  {"id":"pain","title":"Pain points","minutes":30,"questions":[{"id":"q3","text":"What hurts?","key":true}]}],
  "notes_template":"## Notes"})";

}  // namespace

TEST_F(SettingsGuideTest, SaveThenReadShowsEffectiveValuesAndTheTunedDifference) {
  auto before = call("GetAppSettings");
  EXPECT_EQ(before["audioSource"], "@DEFAULT_SYSTEM@");
  EXPECT_EQ(before["exportDir"], tmp_.file("exports")) << "EXPORT_DIR is the baseline";
  EXPECT_FALSE(before.contains("autoTuneDiff"));
  EXPECT_EQ(before["reduceEcho"], true) << "echo reduction is on until the user turns it off";

  auto firstClient = app_.velmoraAPI().value();
  // The spaces around the source name check trimming, and the 0 confidence checks the fallback.
  // The target differs from the active one to show that a save ignores it.
  ordered_json payload{{"audioSource", " monitor-1 "}, {"micSource", ""},          {"sttModel", "u3-rt-pro"},
                       {"maxSpeakers", 2},             {"eotConfidence", 0},       {"minTurnSilenceMs", 400},
                       {"maxTurnSilenceMs", 1200},     {"velmoraTarget", "prod"}, {"exportDir", tmp_.file("mine")},
                       {"reduceEcho", false}};
  call("SaveAppSettings", ordered_json::array({payload}));
  EXPECT_EQ(app_.velmoraAPI().value(), firstClient) << "the payload's other target does not reset the client";

  auto view = call("GetAppSettings");
  EXPECT_EQ(view["audioSource"], "monitor-1");
  // The view gives the resolved model name, while the stored row, checked below, keeps the name as
  // it was sent.
  EXPECT_EQ(view["sttModel"], "universal-3-6-pro");
  EXPECT_EQ(view["eotConfidence"], 0.55) << "0 means the environment's value";
  EXPECT_EQ(view["velmoraTarget"], velmora::ActiveEndpoint()->ID);
  EXPECT_EQ(view["exportDir"], tmp_.file("mine"));
  EXPECT_EQ(app_.exportDirectory(), tmp_.file("mine"));
  EXPECT_EQ(view["reduceEcho"], false);
  auto s = store();
  auto row = s->GetAppSettings(core::Context()).value().first;
  EXPECT_EQ(row.ReduceEcho, std::optional<bool>(false));
  EXPECT_EQ(row.STTModel, "u3-rt-pro");
  EXPECT_EQ(row.VelmoraTarget, velmora::ActiveEndpoint()->ID) << "the payload's target is not stored";

  // The tuner raises the minimum silence: the view shows saved and tuned values until the next save.
  auto tuned = row;
  // Only the copy is changed; the row itself keeps 400 and is written back later with another
  // target.
  tuned.MinTurnSilenceMs = 560;
  ASSERT_TRUE(s->ApplySTTAutoTune(core::Context(), tuned, R"({"reason":"short_commits","message":"Raised."})"));
  s->Close();
  auto diff = call("GetAppSettings")["autoTuneDiff"];
  EXPECT_EQ(diff["baseline"]["minTurnSilenceMs"], 400);
  EXPECT_EQ(diff["current"]["minTurnSilenceMs"], 560);
  EXPECT_EQ(diff["reason"], "short_commits");

  call("SaveAppSettings", ordered_json::array({payload}));
  EXPECT_FALSE(call("GetAppSettings").contains("autoTuneDiff"));
  EXPECT_EQ(app_.velmoraAPI().value(), firstClient) << "same target: the client is kept";

  // Settings stored while another target was active: the save switches target and resets the client.
  s = store();
  row.VelmoraTarget = "prod";
  ASSERT_TRUE(s->UpsertAppSettings(core::Context(), row));
  s->Close();
  call("SaveAppSettings", ordered_json::array({payload}));
  // The test still holds the first client, so a new one cannot reuse its address and comparing the
  // pointers is reliable.
  EXPECT_NE(app_.velmoraAPI().value(), firstClient);

  payload["maxSpeakers"] = 9;
  EXPECT_EQ(callError("SaveAppSettings", ordered_json::array({payload})), "max speakers must be between 0 and 8");
}

TEST_F(SettingsGuideTest, LinkedProjectGuideSavedInTheCloudIsSnapshottedScaledAndWalked) {
  auto client = connect();
  auto [project, folder] = linkedProject(*client);

  auto saved = call("SaveProjectGuide", ordered_json::array({project, kGuide})).get<std::string>();
  EXPECT_EQ(ordered_json::parse(saved)["blocks"].size(), 3u);
  EXPECT_EQ(call("GetProjectGuide", ordered_json::array({project})).get<std::string>(), saved);
  auto s = store();
  EXPECT_EQ(s->GetResearchBatchGuide(core::Context(), project).value(), saved) << "cached in the project";

  auto callID = s->StartCall(core::Context(), project, "en").value();
  app_.snapshotGuide(*s, project, callID, 45);
  auto snapshot = ordered_json::parse(s->CallGuideJSON(core::Context(), callID).value());
  EXPECT_EQ(snapshot["total_minutes"], 45);
  std::vector<int> minutes;
  for (auto& b : snapshot["blocks"]) minutes.push_back(b["minutes"]);
  // Scaling by 45/60 gives 7.5, 15 and 22.5. Rounding both halves up would add up to 46, so the
  // last block gets 22 and the sum stays 45.
  EXPECT_THAT(minutes, testing::ElementsAre(8, 15, 22));
  s->Close();

  struct Step {
    int direction;
    int block, question;
  } walk[] = {{1, 0, 0}, {1, 0, 1}, {1, 2, 0}, {1, 2, 0}, {-1, 0, 1}, {-1, 0, 0}, {-1, 0, -1}};
  for (auto& st : walk) {
    auto cursor = call("MoveCallGuide", ordered_json::array({callID, st.direction}));
    EXPECT_EQ(cursor, (ordered_json{{"blockIndex", st.block}, {"questionIndex", st.question}}));
  }
}

TEST_F(SettingsGuideTest, SessionStartSnapshotsTheGuideScaledToTheRequestedMinutes) {
  auto client = connect();
  auto [project, folder] = linkedProject(*client);
  call("SaveProjectGuide", ordered_json::array({project, kGuide}));

  struct Case {
    int minutes;
    int64_t total;
  } cases[] = {{45, 45}, {500, 240}, {-5, 60}};
  for (auto& c : cases) {
    call("StartSessionForMinutes", ordered_json::array({project, true, "de", c.minutes}));
    call("StopSession");
    EXPECT_FALSE(app_.IsCaptureActive()) << "the slot is given back";
    auto s = store();
    auto calls = s->ListCallsForBatch(core::Context(), project).value();
    ASSERT_FALSE(calls.empty());
    // Calls from earlier rounds stay in the project, so the highest ID picks the one just stopped.
    // The list must not be empty here, which the assertion above ensures.
    auto newest = std::ranges::max(calls, {}, &storage::EndedCallSummary::ID);
    EXPECT_FALSE(newest.EndedAt.empty()) << "stopping finalises the call";
    auto guide = ordered_json::parse(s->CallGuideJSON(core::Context(), newest.ID).value());
    EXPECT_EQ(guide["total_minutes"], c.total) << c.minutes;
    EXPECT_EQ(s->GetCallSTTLanguage(core::Context(), newest.ID).value(), "de");
    EXPECT_TRUE(s->GetAppSettings(core::Context()).value().second) << "the first session seeds the settings row";
    s->Close();
  }
}

TEST_F(SettingsGuideTest, LocalProjectReadsItsCacheAndCannotSave) {
  auto s = store();
  auto project = s->CreateResearchBatch(core::Context(), "Local").value().ID;
  ASSERT_TRUE(s->SetResearchBatchGuide(core::Context(), project, kGuide));
  s->Close();
  // The cached text comes back unchanged, character for character, so it can be compared with the
  // constant itself.
  EXPECT_EQ(call("GetProjectGuide", ordered_json::array({project})).get<std::string>(), kGuide);
  EXPECT_EQ(callError("SaveProjectGuide", ordered_json::array({project, kGuide})), "this project is not linked yet");
  EXPECT_TRUE(cloud_->requests("/api/live-sync/folders").empty()) << "a local project never reaches the cloud";
}
