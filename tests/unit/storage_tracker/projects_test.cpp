/*
 * Exercises projects (research batches) and their hypotheses through the store: create, rename,
 * goal, summary, listings, detail, delete, and the copying of hypotheses into a live call. Each
 * test opens its own TempStore, so no rows pass from one test to another. Store methods reached
 * through db-> return a result that tests false on failure and then carries the exact message
 * being checked. The fixture's own exec and query run raw SQL on the same database, to set up
 * states or to look at columns the results do not show. Calls are started against a project id,
 * and that link drives the active call, the session counts and the hypothesis copies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store_fixture.hpp"

using namespace storetest;
using ::testing::ElementsAre;

namespace {

const core::Context& ctx = bg();

// Creating and renaming treat a blank name differently: create refuses it, rename stores a
// placeholder instead.
TEST(Projects, CreateRenameAndGoalValidation) {
  TempStore db;
  auto blank = db->CreateResearchBatch(ctx, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "research batch name is empty");

  // The outer spaces are trimmed before the name is stored, and a new project gets one timestamp
  // for both its created and updated time.
  auto p = db->CreateResearchBatch(ctx, "  Payroll  ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "Payroll");
  EXPECT_EQ(p->SyncState, "unsynced");
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);
  EXPECT_FALSE(p->ActiveCallID);
  EXPECT_FALSE(p->IsCoreBacked());

  auto renamed = db->UpdateResearchBatchName(ctx, p->ID, " \t");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Untitled project");

  // Accepted goals run from 0 to 10000 with both ends included, so 10001 and -1 are the nearest
  // refused values. A missing id (0) is reported differently from an id that matches no project.
  struct Case {
    int64_t id, goal;
    const char* err;  // nullptr: stored
  } cases[] = {
      {p->ID, 10000, nullptr},
      {p->ID, 0, nullptr},
      {p->ID, 10001, "interview goal is too large"},
      {p->ID, -1, "interview goal cannot be negative"},
      {0, 5, "research batch id is required"},
      {p->ID + 100, 5, nullptr},  // filled below: not found
  };
  for (auto& c : cases) {
    auto r = db->UpdateResearchBatchGoal(ctx, c.id, c.goal);
    // Tested before c.err because the not-found row also has a null err; otherwise it would land
    // in the branch that expects the goal to be stored. Its message holds an id known only at run
    // time.
    if (c.id == p->ID + 100) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), fmt::format("research batch {} not found", c.id));
    } else if (c.err) {
      ASSERT_FALSE(r) << c.goal;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->InterviewGoal, c.goal);
    }
  }
  auto missing = db->UpdateResearchBatchName(ctx, 999, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "research batch 999 not found");
}

// Two hypotheses are added and one is archived, so the summary should count 1; two calls are
// started, so it should count 2 sessions.
TEST(Projects, SummaryCountsAndJSON) {
  TempStore db;
  auto p = *db->CreateResearchBatch(ctx, "Onboarding");
  auto h1 = *db->AddBatchHypothesis(ctx, p.ID, "Users skip the tour", 5);
  ASSERT_TRUE(db->AddBatchHypothesis(ctx, p.ID, "Pricing confuses", 5));
  ASSERT_TRUE(db->ArchiveBatchHypothesis(ctx, h1.ID));
  db.startCall(p.ID);
  auto active = db.startCall(p.ID);  // ends the first

  auto s = db->GetResearchBatchSummary(ctx, p.ID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HypothesesCount, 1);
  EXPECT_EQ(s->SessionsCount, 2);
  EXPECT_EQ(s->ActiveCallID, active);
  EXPECT_EQ(s->UnsyncedInterviews, 1);  // the ended call; the live one is not counted yet

  // ElementsAre compares position by position, so this fixes the order of the JSON keys as well as
  // their names. Adding, dropping or moving a field in the conversion breaks the check.
  core::Json j = *s;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "interviewGoal", "hypothesesCount", "sessionsCount",
                                "unsyncedInterviews", "activeCallId", "createdAt", "updatedAt", "syncState",
                                "questionPackVersion"));

  // Once the ended interview is in sync, the project has nothing waiting.
  db.exec([&](storage::sqlite::Conn& c) { return c.exec("UPDATE calls SET sync_state = 'synced' WHERE id <> ?", active); });
  // The update leaves out the live call's row, so reaching 0 also shows that the live call is
  // still not counted.
  EXPECT_EQ(db->GetResearchBatchSummary(ctx, p.ID)->UnsyncedInterviews, 0);

  auto none = db->GetResearchBatchSummary(ctx, 77);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "research batch 77 not found");
}

// 103 projects are inserted and one is tombstoned, which leaves 102 live ones, two more than the
// listing returns.
TEST(Projects, ListingsHideTombstonesAndStopAtOneHundred) {
  TempStore db;
  db.exec([&](storage::sqlite::Conn& c) -> core::Status {
    // Seconds repeat after 60 rows, so p0 to p42 share their update time with p60 to p102. That
    // gives pairs which only the id can order. With second 0 sorted last, the limit cuts off p60
    // and p0.
    for (int i = 0; i < 103; i++) {
      TRY(c.exec("INSERT INTO research_batches (name, updated_at) VALUES (?, ?)", fmt::format("p{}", i),
                 fmt::format("2024-01-01T00:00:{:02}.000Z", i % 60)));
    }
    // p59 has the latest update time of all the rows, so it would head the list if tombstones were
    // not filtered out. The folder id is set for the lookups further down.
    TRY(c.exec("UPDATE research_batches SET deleted_at = '2024-02-01T00:00:00.000Z', core_folder_id = 'f1' "
               "WHERE name = 'p59'"));
    return core::ok();
  });
  auto live = db->ListResearchBatches(ctx);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 100u);
  // Newest update first, then the higher id on equal times; the tombstoned p59 never shows.
  EXPECT_EQ((*live)[0].Name, "p58");
  std::vector<std::string> names;
  for (auto& s : *live) names.push_back(s.Name);
  EXPECT_EQ(std::find(names.begin(), names.end(), "p59"), names.end());
  // Both rows carry second 42 (102 % 60 = 42), so this checks the tie rule: p102 was inserted
  // later and has the higher id.
  EXPECT_LT(std::find(names.begin(), names.end(), "p102"), std::find(names.begin(), names.end(), "p42"));

  auto deleted = db->ListDeletedResearchBatches(ctx);
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].Name, "p59");
  // Setting core_folder_id is what turns this true; a newly created project reports false.
  EXPECT_TRUE((*deleted)[0].IsCoreBacked());

  // The folder id is trimmed before matching, and unlike the live listing this lookup does return
  // a tombstoned project.
  auto byFolder = db->GetResearchBatchByCoreFolderID(ctx, "  f1 ");
  ASSERT_TRUE(byFolder);
  EXPECT_EQ(byFolder->Name, "p59");
  EXPECT_EQ(db->GetResearchBatchByCoreFolderID(ctx, " ").error().message(), "core folder id is required");
  EXPECT_EQ(db->GetResearchBatchByCoreFolderID(ctx, "f2").error().message(),
            "research batch for core folder f2 not found");
}

// Deleting a project removes its hypotheses but keeps its recorded calls, which lose their project
// link.
TEST(Projects, DeleteRefusesActiveCallOtherwiseDetachesCalls) {
  TempStore db;
  auto p = *db->CreateResearchBatch(ctx, "Delete me");
  ASSERT_TRUE(db->AddBatchHypothesis(ctx, p.ID, "H", 5));
  auto call = db.startCall(p.ID);

  auto refused = db->DeleteResearchBatch(ctx, p.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "end the live recording before deleting this research");

  // The live call has to end first; until then the delete is refused and the project stays in
  // place for the second attempt.
  ASSERT_TRUE(db->FinalizeActiveCall(ctx));
  ASSERT_TRUE(db->DeleteResearchBatch(ctx, p.ID));
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM batch_hypotheses"), 0);
  // No call's copy may keep pointing at a project hypothesis that has been deleted.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM hypotheses WHERE batch_hypothesis_id IS NOT NULL"), 0);
  auto ended = db->ListEndedCalls(ctx);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].ID, call);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls WHERE research_batch_id IS NULL"), 1);

  // A repeated delete is an error, not a silent success, so callers can tell that nothing was
  // removed.
  EXPECT_EQ(db->DeleteResearchBatch(ctx, p.ID).error().message(), fmt::format("research batch {} not found", p.ID));
  EXPECT_EQ(db->DeleteResearchBatch(ctx, 0).error().message(), "research batch id is required");
}

TEST(ProjectHypotheses, AddCopiesIntoTheActiveCallOnly) {
  TempStore db;
  auto p = *db->CreateResearchBatch(ctx, "P");
  // Priorities are clamped to the range 1 to 10: the 0 given here becomes 1, and the 15 given
  // below becomes 10.
  auto before = *db->AddBatchHypothesis(ctx, p.ID, "before the call", 0);
  EXPECT_EQ(before.Priority, 1);
  auto call = db.startCall(p.ID);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM hypotheses"), 0);  // existing ones are not copied

  auto during = db->AddBatchHypothesis(ctx, p.ID, "  during the call ", 15);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(during->Text, "during the call");
  EXPECT_EQ(during->Priority, 10);
  // The copy holds the trimmed text and the clamped priority, and points back to its project
  // hypothesis through BatchHypothesisID.
  auto copies = *db->ListHypothesesForCall(ctx, call);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].BatchHypothesisID, during->ID);
  EXPECT_EQ(copies[0].Text, "during the call");
  EXPECT_EQ(copies[0].Priority, 10);

  EXPECT_EQ(db->AddBatchHypothesis(ctx, p.ID, " ", 5).error().message(), "hypothesis text is empty");
}

// The hypothesis is added after the call starts, so a copy exists from the outset and later edits
// have something to reach.
TEST(ProjectHypotheses, EditAndArchiveCarryToCopies) {
  TempStore db;
  auto p = *db->CreateResearchBatch(ctx, "P");
  auto call = db.startCall(p.ID);
  auto h = *db->AddBatchHypothesis(ctx, p.ID, "first", 5);

  auto edited = db->UpdateBatchHypothesis(ctx, h.ID, "second", 7);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Text, "second");
  auto copy = (*db->ListHypothesesForCall(ctx, call))[0];
  EXPECT_EQ(copy.Text, "second");
  EXPECT_EQ(copy.Priority, 7);

  ASSERT_TRUE(db->ArchiveBatchHypothesis(ctx, h.ID));
  ASSERT_TRUE(db->ArchiveBatchHypothesis(ctx, h.ID));  // twice is fine
  EXPECT_EQ((*db->ListHypothesesForCall(ctx, call))[0].Status, "archived");

  // An archived hypothesis can no longer be edited, and the refused edit must leave the call's
  // copy at its last text, "second".
  auto again = db->UpdateBatchHypothesis(ctx, h.ID, "third", 5);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("batch hypothesis {} not found or archived", h.ID));
  EXPECT_EQ((*db->ListHypothesesForCall(ctx, call))[0].Text, "second");
  // Archiving twice succeeds, but an id that never existed is still an error.
  EXPECT_EQ(db->ArchiveBatchHypothesis(ctx, 999).error().message(), "batch hypothesis 999 not found");
}

TEST(Projects, DetailCarriesHypothesesCallsAndQuestions) {
  TempStore db;
  auto id = db.project("Pack", R"([{"id":"q1","text":"Why?"}])");
  ASSERT_TRUE(db->AddBatchHypothesis(ctx, id, "H", 5));
  auto call = db.startCall(id);
  auto d = db->GetResearchBatch(ctx, id);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Hypotheses.size(), 1u);
  ASSERT_EQ(d->Calls.size(), 1u);
  EXPECT_EQ(d->Calls[0].ID, call);
  // A live call reports its end time as an empty string.
  EXPECT_EQ(d->Calls[0].EndedAt, "");
  EXPECT_EQ(d->ActiveCallID, call);
  ASSERT_EQ(d->Questions.size(), 1u);
  EXPECT_EQ(d->Questions[0].Text, "Why?");

  // A lone brace is incomplete JSON. The whole detail load must then fail; the project is not
  // returned with an empty question list.
  db.exec([&](storage::sqlite::Conn& c) { return c.exec("UPDATE research_batches SET question_pack_json = '{' "); });
  auto bad = db->GetResearchBatch(ctx, id);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("decode question pack: "));
}

}  // namespace
