// Project operations through the bindings against the dev cloud: creation that
// reuses a cloud folder of the same name, rename, delete and restore made in
// the cloud first, and the failures that leave the local project as it was.
#include <gmock/gmock.h>

#include "sync_fixture.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Runs project operations through the bindings and compares three views: the returned JSON, the
// cloud's folders and the reported error events. Tests start unconnected and call connect() when
// the cloud should take part, so the same binding is seen both as a local and as a cloud-backed
// operation. Where an operation is refused, the tests check that the local project or the cloud
// has not changed.
class Projects : public synctest::SyncTest {};

// Compared in full, both as the binding's answer and as the tail of the reported event.
const char* kNotConnected = "velmora: not connected — open Settings and connect your Velmora account first";

TEST_F(Projects, OfflineCreationIsLocalAndListsStartEmpty) {
  EXPECT_EQ(ok("ListResearchBatches"), core::Json::array()) << "no database yet";
  // Listing must not create the database file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
  EXPECT_EQ(fails("CreateResearchBatch", {"  "}), "research batch name is empty");
  auto p = ok("CreateResearchBatch", {" Research A "});
  EXPECT_EQ(p["name"], "Research A");
  EXPECT_EQ(p["syncState"], "unsynced");
  EXPECT_FALSE(p.contains("coreFolderId"));
  EXPECT_EQ(cloudFolders(), core::Json::array());
  // Restoring needs a cloud folder, and this project was created without one.
  EXPECT_EQ(fails("RestoreResearchBatch", {p["id"]}), "only Core-backed projects can be restored");

  // A blank name is replaced on renaming, whereas on creation it is refused.
  auto renamed = ok("UpdateResearchBatchName", {p["id"], "  "});
  EXPECT_EQ(renamed["name"], "Untitled project");
  ok("DeleteResearchBatch", {p["id"]});
  EXPECT_EQ(ok("ListDeletedResearchBatches"), core::Json::array()) << "a local-only project is removed";
}

TEST_F(Projects, ConnectedCreationMakesOrReusesTheCloudFolder) {
  // Made before connecting, so it has no folder; the creation of the same name further down must
  // find it.
  auto offline = ok("CreateResearchBatch", {"Research B"});
  connect();
  auto a = ok("CreateResearchBatch", {"Research A"});
  EXPECT_EQ(a["syncState"], "synced");
  ASSERT_TRUE(a.contains("coreFolderId"));
  auto again = ok("CreateResearchBatch", {"Research A"});
  EXPECT_EQ(again["id"], a["id"]) << "the folder of that name is reused, the project linked";
  EXPECT_EQ(again["coreFolderId"], a["coreFolderId"]);

  // A local-only project of the same name is adopted by the new folder.
  auto b = ok("CreateResearchBatch", {"Research B"});
  EXPECT_EQ(b["id"], offline["id"]);
  EXPECT_EQ(b["syncState"], "synced");
  // Three connected creations leave two folders and two projects, as one reused a folder and one
  // adopted the offline project.
  EXPECT_EQ(cloudFolders().size(), 2u);
  EXPECT_EQ(ok("ListResearchBatches").size(), 2u);
  EXPECT_TRUE(errorEvents().empty());
}

TEST_F(Projects, RenameDeleteAndRestoreGoToTheCloudFirst) {
  connect();
  auto p = ok("CreateResearchBatch", {"Before"});
  auto id = p["id"];
  auto renamed = ok("UpdateResearchBatchName", {id, " After "});
  EXPECT_EQ(renamed["name"], "After");
  EXPECT_EQ(cloudFolders()[0]["name"], "After");

  ok("DeleteResearchBatch", {id});
  // Deletion only marks the folder, which stays in the admin list; restoring clears the mark.
  EXPECT_TRUE(cloudFolders()[0].contains("deleted_at"));
  EXPECT_EQ(ok("ListResearchBatches"), core::Json::array());
  auto deleted = ok("ListDeletedResearchBatches");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["id"], id);
  EXPECT_EQ(deleted[0]["syncState"], "synced");

  auto restored = ok("RestoreResearchBatch", {id});
  EXPECT_FALSE(restored.contains("deletedAt"));
  EXPECT_FALSE(cloudFolders()[0].contains("deleted_at"));
  EXPECT_EQ(ok("ListResearchBatches").size(), 1u);

  // Disconnected: the cloud cannot be asked, so nothing changes here either.
  disconnect();
  EXPECT_EQ(fails("UpdateResearchBatchName", {id, "Offline name"}), kNotConnected);
  // The name is still the one from before the failed rename, so the local row is not written ahead
  // of the cloud's answer.
  EXPECT_EQ(ok("GetResearchBatch", {id})["name"], "After");
  EXPECT_EQ(fails("DeleteResearchBatch", {id}), kNotConnected);
  // Each event is the binding's name followed by its error. The successful read between the two
  // failures adds none.
  EXPECT_THAT(errorEvents(), ElementsAre(std::string("UpdateResearchBatchName: ") + kNotConnected,
                                         std::string("DeleteResearchBatch: ") + kNotConnected));
}

TEST_F(Projects, RunningInterviewBlocksDeletionBeforeAnyCloudCall) {
  connect();
  auto p = ok("CreateResearchBatch", {"Live"});
  // The call is started in the store directly, which is enough for the project to count as being
  // recorded.
  ASSERT_TRUE(store()->StartCall(core::Context(), p["id"].get<int64_t>(), "en"));
  // Empties the request log, so that the zero below covers the deletion alone and not the
  // connection and creation before it.
  cloud_->admin("DELETE", "/__admin/requests");
  EXPECT_EQ(fails("DeleteResearchBatch", {p["id"]}), "end the live recording before deleting this research");
  EXPECT_EQ(cloud_->requests().size(), 0u);
  EXPECT_EQ(ok("ListResearchBatches").size(), 1u);
}

TEST_F(Projects, ServerWithoutLiveSyncCreatesNothing) {
  connect();
  cloud_->admin("POST", "/__admin/live-sync", R"({"available": false})");
  EXPECT_EQ(fails("CreateResearchBatch", {"Research A"}), app::kVelmoraSyncUnavailable);
  EXPECT_EQ(ok("ListResearchBatches"), core::Json::array());
  // Differs from the unconnected case, where the same kind of failure does raise an event.
  EXPECT_TRUE(errorEvents().empty()) << "the unavailable answer is not reported as an error";

  // A conflicting name with no active folder of that name is named in the error.
  cloud_->admin("POST", "/__admin/live-sync", R"({"available": true, "folder_name_conflict": true})");
  EXPECT_EQ(fails("CreateResearchBatch", {"Ghost"}), "velmora: no active folder named \"Ghost\"");
}

TEST_F(Projects, GoalsAndProjectHypothesesStayLocal) {
  auto id = ok("CreateResearchBatch", {"Local"})["id"];
  EXPECT_EQ(ok("UpdateResearchBatchGoal", {id, 12})["interviewGoal"], 12);
  // Too large a goal is refused, while the priority of 15 below is lowered to 10.
  EXPECT_EQ(fails("UpdateResearchBatchGoal", {id, 10001}), "interview goal is too large");
  auto h = ok("AddBatchHypothesis", {id, " Users pay late ", 15});
  EXPECT_EQ(h["text"], "Users pay late");
  EXPECT_EQ(h["priority"], 10);
  EXPECT_EQ(fails("AddBatchHypothesis", {id, " ", 1}), "hypothesis text is empty");
  EXPECT_EQ(ok("UpdateBatchHypothesis", {h["id"], "Users pay early", 3})["text"], "Users pay early");
  // Archiving keeps the hypothesis in the project's list and changes only its status.
  ok("ArchiveBatchHypothesis", {h["id"]});
  EXPECT_EQ(ok("GetResearchBatch", {id})["hypotheses"][0]["status"], "archived");
  // Only the goal's failure raised an event; the blank hypothesis text was answered to the caller
  // alone.
  EXPECT_THAT(errorEvents(), ElementsAre("UpdateResearchBatchGoal: interview goal is too large"));
}

}  // namespace
