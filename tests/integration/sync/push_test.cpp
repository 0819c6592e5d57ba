// Pushes and uploads through the bindings against the dev cloud: a recorded
// interview uploaded with its progress and linked again by the next pull,
// project syncs with partial failures, pack seeding and pack conflicts.
#include <gmock/gmock.h>

#include "core/process.hpp"
#include "livesync/pull.hpp"
#include "sync_fixture.hpp"

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Le;

namespace {

// Fixture that seeds finished calls straight into the app's database file through stores of its
// own, then reads back what a push left in the rows, the shell's events and the dev cloud's
// request log. Tests call connect() themselves because its place matters: a project created before
// it has no cloud folder, one created after it does.
class Push : public synctest::SyncTest {
 protected:
  // A finished recording-only interview of `project` with a real Ogg file (none when `withFile` is false).
  int64_t recordedCall(int64_t project, const std::string& name, bool withFile = true) {
    auto s = store();
    auto id = s->StartRecordingCall(core::Context(), project);
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE(s->FinalizeActiveCall(core::Context()));
    // The file name needs the new call's id, so the path can only be built after the call is
    // started.
    auto path = tmp_.file(fmt::format("recordings/call_{}.ogg", *id));
    std::filesystem::create_directories(tmp_.file("recordings"));
    // Without the file the path is still stored below, so the row points at a recording that does
    // not exist.
    if (withFile) {
      // lavfi generates the one-second tone, so no sample file is needed; an ffmpeg with libopus
      // must be on the machine.
      auto run = core::runCapture(core::Context(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                                    "sine=frequency=440:duration=1", "-c:a", "libopus", path});
      EXPECT_TRUE(run && run->status.success()) << (run ? std::string("ffmpeg failed") : run.error().message());
    }
    EXPECT_TRUE(s->SetCallAudioPath(core::Context(), *id, path));
    EXPECT_TRUE(s->withConn(core::Context(), [&](storage::sqlite::Conn& c) -> core::Status {
      TRY(c.exec("UPDATE calls SET name = ? WHERE id = ?", name, *id));
      return core::ok();
    }));
    return *id;
  }
  storage::CallDetail callRow(int64_t id) { return store()->GetCall(core::Context(), id).value(); }
  // Collects the stage and percent of the upload events the shell has recorded so far in the test;
  // earlier uploads stay in the list, so compare sizes to detect new ones.
  std::vector<std::pair<std::string, int>> progress() {
    std::vector<std::pair<std::string, int>> out;
    for (auto& e : shell_.eventsNamed("velmora:upload-progress")) out.emplace_back(e.payload["stage"], e.payload["percent"]);
    return out;
  }
  // Runs one pull directly in the test, over the app's database and its API client, so its writes
  // can be checked as soon as it returns.
  core::Status pull() {
    return livesync::Pull(core::Context(), {.OpenStore = [this] { return storage::OpenSQLite(dbPath()); },
                                            .Client = [this] { return app_.velmoraAPI(); }});
  }
};

TEST_F(Push, RecordedInterviewUploadsWithProgressAndThePullLinksItBack) {
  connect();
  auto project = ok("CreateResearchBatch", {"Research A"});
  auto call = recordedCall(project["id"], "Talk with Ana");
  // Read before the upload, so the id sent to the cloud is compared with the one the call already
  // had.
  auto source = callRow(call).LiveSourceID;

  auto result = ok("SyncAllUnsynced");
  EXPECT_EQ(result, (core::Json{{"uploaded", 1}, {"failed", 0}}));

  auto events = progress();
  // Fatal, because the indexing below needs the entries: preparing 0, uploading 15, uploading 95
  // and done 100 make the minimum of four.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), std::pair(std::string("preparing"), 0));
  EXPECT_EQ(events[1], std::pair(std::string("uploading"), 15));
  EXPECT_EQ(events[events.size() - 2], std::pair(std::string("uploading"), 95));
  EXPECT_EQ(events.back(), std::pair(std::string("done"), 100));
  // Starts after the 15 and stops before "done". Percents may repeat but not fall: with exactly
  // four events only i = 2 is checked, 95 against 15.
  for (size_t i = 2; i + 1 < events.size(); i++) {
    EXPECT_EQ(events[i].first, "uploading");
    EXPECT_THAT(events[i].second, AllOf(Ge(events[i - 1].second), Le(95)));
  }

  auto uploads = cloud_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> parts;
  for (auto& p : uploads[0]["parts"]) parts.push_back(p["name"]);
  // The order is checked because the parts are read by position below: 0 is the source id, 1 the
  // folder, 4 the audio.
  EXPECT_THAT(parts, ElementsAre("live_source_id", "folder_id", "title", "language", "audio"));
  EXPECT_EQ(uploads[0]["parts"][0]["value"], source);
  EXPECT_EQ(uploads[0]["parts"][1]["value"], project["coreFolderId"]);
  EXPECT_EQ(uploads[0]["parts"][4]["size"], std::filesystem::file_size(callRow(call).AudioPath));

  auto linked = callRow(call);
  EXPECT_EQ(linked.SyncState, "synced");
  EXPECT_FALSE(linked.CoreInterviewID.empty());

  // The next pull finds the cloud interview by the call's live source id: no second call.
  ASSERT_TRUE(pull());
  auto calls = ok("ListEndedCalls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["id"], call);
  EXPECT_EQ(callRow(call).CoreInterviewID, linked.CoreInterviewID);

  // Already in the cloud: answered at once, nothing sent, no progress.
  auto eventsBefore = progress().size();
  // Empties the cloud's request log, so the check below sees only what the second SyncInterview
  // sends.
  cloud_->admin("DELETE", "/__admin/requests");
  auto again = ok("SyncInterview", {call});
  EXPECT_EQ(again["interviewId"], linked.CoreInterviewID);
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_EQ(progress().size(), eventsBefore);
}

TEST_F(Push, NothingToPushBeforeTheFirstDatabase) {
  connect();
  EXPECT_EQ(ok("SyncAllUnsynced"), (core::Json{{"uploaded", 0}, {"failed", 0}}));
  // store() creates a missing database, so it must not be called before this check.
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
  EXPECT_TRUE(errorEvents().empty());
}

TEST_F(Push, InterviewOfALocalOnlyProjectWaitsForItsProject) {
  auto local = ok("CreateResearchBatch", {"Offline project"});
  auto call = recordedCall(local["id"], "x");
  connect();
  // The same refusal has to show up in three places: the returned error, the call's row and an
  // error event.
  EXPECT_EQ(fails("SyncInterview", {call}), "sync the project before uploading this interview");
  auto row = callRow(call);
  EXPECT_EQ(row.SyncState, "error");
  EXPECT_EQ(row.SyncError, "sync the project before uploading this interview");
  EXPECT_THAT(errorEvents(), ElementsAre("SyncInterview: sync the project before uploading this interview"));

  // Still connected, but the account now lacks live sync, so syncing the project itself fails and
  // the reason is kept on the project.
  cloud_->admin("POST", "/__admin/live-sync", R"({"available": false})");
  EXPECT_EQ(fails("SyncResearchBatch", {local["id"]}), app::kVelmoraSyncUnavailable);
  EXPECT_EQ(ok("GetResearchBatch", {local["id"]})["syncError"], app::kVelmoraSyncUnavailable);
}

TEST_F(Push, ProjectSyncCountsEachInterviewAndSeedsAnEmptyCloudPack) {
  auto local = ok("CreateResearchBatch", {"Payroll"});
  auto id = local["id"].get<int64_t>();
  ok("ReplaceQuestionPack", {id, core::Json::array({{{"id", "q1"}, {"text", "How do you pay?"}}}), 0});
  recordedCall(id, "one");
  // Placed between two good recordings, so two uploads show that a failure does not stop the rest,
  // whether calls go oldest or newest first.
  auto broken = recordedCall(id, "two", /*withFile=*/false);
  recordedCall(id, "three");
  connect();
  // The cloud already has a folder of this name: it is reused.
  cloud_->admin("POST", "/__admin/folders", R"({"name": "Payroll"})");
  auto r = ok("SyncResearchBatch", {id});
  EXPECT_EQ(r, (core::Json{{"uploaded", 2}, {"failed", 1}, {"lastError", "recording file is required"}}));
  EXPECT_EQ(cloudFolders().size(), 1u);
  auto project = ok("GetResearchBatch", {id});
  EXPECT_EQ(project["coreFolderId"], cloudFolders()[0]["id"]);
  EXPECT_EQ(project["syncState"], "synced") << "linked; a failed interview leaves the project's state as it was";
  // The pack was saved locally on base version 0, which made it version 1; seeding the cloud
  // leaves that number unchanged.
  EXPECT_EQ(project["questionPackVersion"], 1);
  auto packs = cloud_->admin("GET", "/__admin/question-packs");
  EXPECT_EQ(packs[project["coreFolderId"].get<std::string>()]["questions"][0]["text"], "How do you pay?");
  EXPECT_EQ(callRow(broken).SyncState, "error");
}

TEST_F(Push, QuestionPackEditsLocalAndInTheCloud) {
  auto local = ok("CreateResearchBatch", {"Local"});
  // Covers the clean-up on saving: id and text are trimmed, the question with blank text is
  // dropped, and the one without an id is kept and given one. Three go in, two come out, and base
  // version 3 becomes 4.
  auto saved = ok("ReplaceQuestionPack",
                  {local["id"], core::Json::array({{{"id", " a "}, {"text", " First "}}, {{"id", "b"}, {"text", "  "}},
                                                   {{"id", ""}, {"text", "No id"}}}),
                   3});
  EXPECT_EQ(saved["version"], 4);
  EXPECT_EQ(saved["reloaded"], false);
  ASSERT_EQ(saved["questions"].size(), 2u);
  EXPECT_EQ(saved["questions"][0], (core::Json{{"id", "a"}, {"text", "First"}}));
  // 36 characters is the length of a UUID in text form.
  EXPECT_EQ(saved["questions"][1]["id"].get<std::string>().size(), 36u);

  connect();
  // The folder must exist before the project is created under the same name, so that the project
  // is tied to a cloud pack already at version 5.
  cloud_->admin("POST", "/__admin/folders",
                R"({"name": "Shared", "questions": [{"id": "c1", "text": "Cloud question"}], "version": 5})");
  auto shared = ok("CreateResearchBatch", {"Shared"});
  // Base version 1 is behind the cloud's 5, so the edit is not applied: the answer carries the
  // cloud's questions and version, with reloaded set.
  auto stale = ok("ReplaceQuestionPack", {shared["id"], core::Json::array({{{"id", "m"}, {"text", "Mine"}}}), 1});
  EXPECT_EQ(stale["reloaded"], true);
  EXPECT_EQ(stale["version"], 5);
  EXPECT_EQ(stale["questions"], core::Json::parse(R"([{"id":"c1","text":"Cloud question"}])"));

  // The same edit based on the current version 5 is accepted and becomes version 6, which the
  // project's row must then show as well.
  auto current = ok("ReplaceQuestionPack", {shared["id"], core::Json::array({{{"id", "m"}, {"text", "Mine"}}}), 5});
  EXPECT_EQ(current["version"], 6);
  EXPECT_EQ(current["reloaded"], false);
  EXPECT_EQ(ok("GetResearchBatch", {shared["id"]})["questionPackVersion"], 6);
}

}  // namespace
