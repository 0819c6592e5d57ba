// The older import path through the bindings: a cloud interview created with
// the call's notes, then the finished transcript and audio imported into it.
#include <gmock/gmock.h>

#include "sync_fixture.hpp"

using ::testing::ElementsAre;

namespace {

// Checks the upload of a finished local call. finishedCall writes the call straight into the
// store, the binding creates a cloud interview and imports the transcript, and the cloud's admin
// lists show what arrived. Connecting is left to each test, so argument checks can run without an
// account.
class Import : public synctest::SyncTest {
 protected:
  // An ended live call of a new local project with two transcript turns.
  int64_t finishedCall() {
    auto s = store();
    auto project = s->CreateResearchBatch(core::Context(), "Local").value();
    auto id = s->StartCall(core::Context(), project.ID, "en").value();
    for (auto text : {"How do you pay suppliers?", "Mostly by bank transfer."})
      EXPECT_TRUE(s->InsertBatchWithSpeaker(core::Context(), text, storage::BatchSpeakerMeta{}));
    EXPECT_TRUE(s->FinalizeActiveCall(core::Context()));
    return id;
  }
};

TEST_F(Import, CreatesTheInterviewAndImportsTheTranscript) {
  auto call = finishedCall();
  // Still unconnected, so the arguments are checked before the account is needed. The last two are
  // folder id and folder name, of which exactly one must be given.
  EXPECT_EQ(fails("UploadCallToVelmora", {call, "Title", "", "", ""}), "folder is required");
  EXPECT_EQ(fails("UploadCallToVelmora", {call, "Title", "", "f", "n"}),
            "folder_id and folder_name are mutually exclusive");
  EXPECT_EQ(fails("UploadCallToVelmora", {call, " ", "", "", "n"}), "interview title is required");
  connect();
  auto r = ok("UploadCallToVelmora", {call, " Supplier payments ", " notes ", "", "Imports"});
  auto interviews = cloud_->admin("GET", "/__admin/interviews");
  ASSERT_EQ(interviews.size(), 1u);
  EXPECT_EQ(r["interviewId"], interviews[0]["id"]);
  EXPECT_EQ(interviews[0]["title"], "Supplier payments");
  auto uploads = cloud_->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0]["parts"][0]["value"].get<std::string>(), ::testing::HasSubstr("Mostly by bank transfer."));
  std::vector<std::string> stages;
  // Only the first two stages and the last are fixed; others may come between.
  for (auto& e : shell_.eventsNamed("velmora:upload-progress")) stages.push_back(e.payload["stage"]);
  EXPECT_EQ(stages.front(), "preparing");
  EXPECT_EQ(stages[1], "creating");
  EXPECT_EQ(stages.back(), "done");
}

TEST_F(Import, AFailedImportDeletesTheNewInterview) {
  auto call = finishedCall();
  connect();
  // The fault hits only POSTs below an interview's path, so creating the interview and the DELETE
  // that cleans up still work.
  cloud_->fault(R"({"path": "/api/interviews/*", "method": "POST", "kind": "status", "status": 500})");
  EXPECT_EQ(fails("UploadCallToVelmora", {call, "T", "", "", "Imports"}), "velmora: HTTP 500: Internal Server Error");
  EXPECT_EQ(cloud_->admin("GET", "/__admin/interviews"), core::Json::array());
}

}  // namespace
