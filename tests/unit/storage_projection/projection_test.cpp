// The cloud projection over a real database file: folders adopted, inserted and
// tombstoned, interviews matched to calls, snapshot pages with their progress
// row, push outcomes and the unsynced lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store_fixture.hpp"

using namespace storetest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const core::Context& ctx = bg();

// Builds a cloud folder with fixed times that the tests compare against. Without deletedAt the
// folder counts as live.
storage::CoreFolder folder(std::string id, std::string name, std::optional<std::string> deletedAt = std::nullopt) {
  return storage::CoreFolder{.ID = std::move(id),
                             .Name = std::move(name),
                             .CreatedAt = "2024-03-01T10:00:00Z",
                             .UpdatedAt = "2024-03-02T10:00:00Z",
                             .DeletedAt = std::move(deletedAt)};
}

// By default the interview has neither a folder nor a live source, so it can be matched by its
// cloud id alone. CreatedAt comes back as started_at on calls that are inserted for it.
storage::CoreInterview interview(std::string id, std::optional<std::string> folderID = std::nullopt,
                                 std::optional<std::string> source = std::nullopt, std::string title = "Cloud title") {
  return storage::CoreInterview{.ID = std::move(id),
                                .Title = std::move(title),
                                .FolderID = std::move(folderID),
                                .LiveSourceID = std::move(source),
                                .CreatedAt = "2024-03-01T10:00:00Z",
                                .UpdatedAt = "2024-03-01T11:00:00Z",
                                .WebURL = "https://web/i"};
}

struct ProjectionTest : testing::Test {
  // Declared before db because the store is given a pointer to it: members are built in order and
  // destroyed in reverse, so the clock outlives the store. Tests that compare stored times with
  // clock.now() rely on it standing still between calls to advance.
  core::FakeClock clock{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h};
  TempStore db{storage::OpenOptions{.clock = &clock}};

  // A failure is recorded and an empty summary returned, so the test runs on and later checks may
  // fail as a consequence. Expected refusals therefore call the store directly.
  storage::ResearchBatchSummary apply(const storage::CoreFolder& f,
                                      const std::optional<storage::CoreQuestionPack>& pack = std::nullopt) {
    auto s = db->ApplyCoreFolder(ctx, f, pack);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(storage::ResearchBatchSummary{});
  }
  // ASSERT returns from this helper only; the calling test continues after a failed page.
  void page(storage::LiveSyncPage p) {
    auto st = db->ApplyLiveSyncPage(ctx, p);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Starts a call and finishes it at once, so no call is active afterwards and the helper can be
  // used several times in a row. FinalizeActiveCall takes no id, so a call that a test wants to
  // keep live has to be started after the last use of this helper.
  int64_t endedCall(int64_t project, const std::string& audio = "call.ogg") {
    auto id = db.startCall(project);
    EXPECT_TRUE(db->FinalizeActiveCall(ctx));
    EXPECT_TRUE(db->SetCallAudioPath(ctx, id, audio));
    return id;
  }
};

TEST_F(ProjectionTest, FolderAdoptsOldestLocalProjectOfExactNameAndNeverForADeletedFolder) {
  // The order of creation matters, since the first of the two equal names is the one to be
  // adopted. The third project differs only in case and must not match.
  auto older = db.project("Interviews Q3");
  auto newer = db.project("Interviews Q3");
  db.project("interviews q3");

  // The surrounding spaces are trimmed before names are compared, so this matches "Interviews Q3".
  auto adopted = apply(folder("f1", " Interviews Q3 "));
  EXPECT_EQ(adopted.ID, older);
  EXPECT_EQ(adopted.SyncState, "synced");
  EXPECT_EQ(adopted.CoreFolderID, "f1");
  EXPECT_EQ(adopted.CoreCreatedAt, "2024-03-01T10:00:00Z");

  // The same name again, deleted in the cloud: a new tombstoned project, the local one stays local.
  auto tomb = apply(folder("f2", "Interviews Q3", "2024-04-01T00:00:00Z"));
  EXPECT_NE(tomb.ID, newer);
  EXPECT_EQ(tomb.DeletedAt, "2024-04-01T00:00:00Z");
  EXPECT_EQ(db.query<std::string>("SELECT COALESCE(core_folder_id, '') FROM research_batches WHERE id = ?", newer), "");

  // A name of nothing but spaces counts as empty and is replaced by a fixed title.
  auto untitled = apply(folder("f3", "  "));
  EXPECT_EQ(untitled.Name, "Untitled project");
  EXPECT_EQ(untitled.CreatedAt, "2024-03-01T10:00:00Z") << "a new row takes the cloud's creation time";

  auto blank = db->ApplyCoreFolder(ctx, folder(" ", "x"), std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "core folder id is required");

  // The cloud's name and deletion state win; a folder without deletion lifts a tombstone.
  auto renamed = apply(folder("f2", "Renamed in cloud"));
  EXPECT_EQ(renamed.ID, tomb.ID);
  EXPECT_EQ(renamed.Name, "Renamed in cloud");
  EXPECT_EQ(renamed.DeletedAt, "");
}

TEST_F(ProjectionTest, FolderPackIsKeptWithoutOneAndReplacedWithOne) {
  auto id = db.project("Packs", R"([{"id":"q1","text":"Why?"}])");
  // Version 3 is written directly so that the next step can tell a version that was kept from one
  // that was reset.
  db.sql(fmt::format("UPDATE research_batches SET question_pack_version = 3 WHERE id = {}", id));

  // Adopts the project by name and passes no pack, which leaves the stored questions and their
  // version as they are.
  auto kept = apply(folder("f1", "Packs"));
  EXPECT_EQ(kept.ID, id);
  EXPECT_EQ(kept.QuestionPackVersion, 3);
  EXPECT_EQ(db.query<std::string>("SELECT question_pack_json FROM research_batches WHERE id = ?", id),
            R"([{"id":"q1","text":"Why?"}])");

  // Found by folder id this time. A pack without questions is still a pack: the list becomes "[]"
  // and the version goes from 3 to 7, so no pack and an empty pack must not be treated alike.
  auto replaced = apply(folder("f1", "Packs"), storage::CoreQuestionPack{.FolderID = "f1", .Version = 7});
  EXPECT_EQ(replaced.QuestionPackVersion, 7);
  EXPECT_EQ(db.query<std::string>("SELECT question_pack_json FROM research_batches WHERE id = ?", id), "[]");
}

TEST_F(ProjectionTest, InterviewsMatchByLiveSourceBeforeCloudIDAndOtherwiseInsertRemoteOnlyCalls) {
  auto project = apply(folder("f1", "P")).ID;
  auto named = endedCall(project);
  // Carries the live source of i1 but another cloud id, so only a match by live source can find
  // it. Its own name lets the test see whether the cloud title overwrites it.
  db.sql(fmt::format("UPDATE calls SET name = 'Mine', live_source_id = 'src-1', core_interview_id = 'old' "
                     "WHERE id = {}", named));
  auto unnamed = endedCall(project, "b.ogg");
  // Has the cloud id of i2 and a live source which that interview does not carry. This covers the
  // fallback to the cloud id, and shows that a missing source does not erase the stored one.
  db.sql(fmt::format("UPDATE calls SET core_interview_id = 'i2', live_source_id = 'src-2' WHERE id = {}", unnamed));

  // Four interviews for four outcomes: i1 matches by source, i2 by cloud id, i3 names a folder
  // that is not known, and i4 brings a source no call has. The last two become new calls.
  page({.Interviews = {interview("i1", "f1", "src-1"), interview("i2", "f1", std::nullopt, "Filled"),
                       interview("i3", "unknown-folder"), interview("i4", "f1", "src-new")},
        .FinalPage = true});

  // Columns are joined with || so that one comparison covers them all; a NULL in any of them would
  // make the whole result NULL. The name stays 'Mine' although the cloud title is "Cloud title".
  EXPECT_EQ(db.query<std::string>("SELECT core_interview_id || '|' || name || '|' || sync_state FROM calls WHERE id = ?",
                                  named),
            "i1|Mine|synced") << "matched by live source id although its cloud id differed";
  EXPECT_EQ(db.query<std::string>("SELECT name || '|' || live_source_id FROM calls WHERE id = ?", unnamed),
            "Filled|src-2") << "matched by cloud id; the empty name is filled, the identity kept";
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls WHERE core_interview_id = 'i3' AND research_batch_id IS NULL "
                     "AND status = 'ended' AND recording_only = 1 AND started_at = '2024-03-01T10:00:00Z'"),
            1) << "an interview of an unknown folder has no project";
  EXPECT_EQ(db.query("SELECT research_batch_id FROM calls WHERE live_source_id = 'src-new'"), project);
  // Two local calls plus the rows inserted for i3 and i4.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls"), 4);

  // A second pull of the same page changes nothing in shape.
  page({.Interviews = {interview("i1", "f1", "src-1"), interview("i4", "f1", "src-new")}, .FinalPage = true});
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls"), 4);

  auto blank = db->ApplyLiveSyncPage(ctx, {.Interviews = {interview(" ")}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "core interview id is required");
}

TEST_F(ProjectionTest, PagesAdvanceTheProgressRowAndOnlyTheFinalPageTombstones) {
  auto local = db.project("Local only");
  // No page below lists this folder, which makes it the one project that the final page has to
  // tombstone.
  auto gone = apply(folder("gone", "Gone")).ID;
  auto onFirst = apply(folder("a", "A")).ID;
  auto onLast = apply(folder("b", "B")).ID;

  // Ids follow the offset, so the three pages cover i0 to i239 without overlap.
  auto interviews = [](int from, int n) {
    std::vector<storage::CoreInterview> out;
    for (int i = from; i < from + n; i++) out.push_back(interview(fmt::format("i{}", i)));
    return out;
  };
  // The expected cursor is the page's offset plus the interviews it held: 0 + 100, 100 + 100, 200
  // + 40. The last page is short, so its cursor is 240 and not 300.
  struct Step {
    int offset, count;
    bool final;
    const char* status;
    int64_t wantOffset;
  } steps[] = {{0, 100, false, "syncing", 100}, {100, 100, false, "syncing", 200}, {200, 40, true, "ok", 240}};
  // Folder ids met on earlier pages of this pull, handed over by the caller. The list is empty for
  // the first page and holds "a" from then on.
  std::vector<std::string> seen;
  for (auto& s : steps) {
    storage::LiveSyncPage p{.Interviews = interviews(s.offset, s.count), .Offset = s.offset, .Limit = 100,
                            .TotalInterviews = 240, .HasMore = !s.final, .FinalPage = s.final, .SeenFolderIDs = seen};
    // Folder a is listed on the first page only and b on the last only. When the final page
    // decides on tombstones, a is spared through SeenFolderIDs and b through ActiveFolders.
    if (s.offset == 0) p.ActiveFolders = {folder("a", "A")};
    if (s.final) p.ActiveFolders = {folder("b", "B")};
    clock.advance(1s);
    page(p);
    seen = {"a"};
    auto st = db->GetLiveSyncStatus(ctx).value();
    EXPECT_EQ(st.Status, s.status);
    EXPECT_EQ(st.InterviewOffset, s.wantOffset);
    EXPECT_EQ(st.InterviewTotal, 240);
    // The time of the last success is set by the final page alone, so a pull that stops half way
    // does not count as one.
    EXPECT_EQ(st.LastSuccessAt.empty(), !s.final);
    auto goneDeleted = db.query<std::string>("SELECT COALESCE(deleted_at, '') FROM research_batches WHERE id = ?", gone);
    EXPECT_EQ(goneDeleted.empty(), !s.final) << "tombstones wait for the final page";
  }
  auto deleted = [&](int64_t id) {
    return !db.query<std::string>("SELECT COALESCE(deleted_at, '') FROM research_batches WHERE id = ?", id).empty();
  };
  EXPECT_FALSE(deleted(onFirst)) << "seen on an earlier page of the same pull";
  EXPECT_FALSE(deleted(onLast));
  // This project has no folder id, so its absence from the cloud's list says nothing about it.
  EXPECT_FALSE(deleted(local)) << "a local-only project is never tombstoned";
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls"), 240);
}

TEST_F(ProjectionTest, FailedPageLeavesNothingAndKeepsTheCursor) {
  // Takes the cursor to 1, the value which the failed page must leave untouched.
  page({.Interviews = {interview("i1")}, .Offset = 0, .TotalInterviews = 3, .HasMore = true});
  // The blank id comes last, behind a folder and an interview that are valid by themselves.
  // Neither may remain: there are no projects, i1 is still the only call, and the cursor stays at
  // 1 instead of moving to 3. This holds only if the page is applied in one transaction.
  auto bad = db->ApplyLiveSyncPage(
      ctx, {.ActiveFolders = {folder("x", "X")}, .Interviews = {interview("i2"), interview("")}, .Offset = 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM research_batches"), 0);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls"), 1);
  EXPECT_EQ(db->GetLiveSyncStatus(ctx)->InterviewOffset, 1);
}

TEST_F(ProjectionTest, StatusTurnsStaleAfterTheLimitAndAttemptsKeepTheCursor) {
  EXPECT_EQ(db->GetLiveSyncStatus(ctx)->Status, "idle");
  page({.Interviews = {interview("i1")}, .TotalInterviews = 1, .FinalPage = true});
  auto success = clock.now();
  // A limit of 0s selects the built-in one and does not mean that everything is stale: a success
  // 89 seconds old is still ok, one 91 seconds old is not.
  for (auto [age, want] : {std::pair{89s, "ok"}, {91s, "stale"}}) {
    auto st = db->GetLiveSyncStatusAt(ctx, success + age, 0s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Status, want) << age.count();
  }
  // An explicit limit replaces the built-in one, so the same age of 91 seconds is within 120.
  EXPECT_EQ(db->GetLiveSyncStatusAt(ctx, success + 91s, 120s)->Status, "ok");

  // An attempt changes the status and the trimmed error text only; the cursor and the time of the
  // last success remain from the page above.
  ASSERT_TRUE(db->MarkLiveSyncAttempt(ctx, "offline", "  velmora: not connected  "));
  auto st = db->GetLiveSyncStatus(ctx).value();
  EXPECT_EQ(st.Status, "offline");
  EXPECT_EQ(st.LastError, "velmora: not connected");
  EXPECT_EQ(st.InterviewOffset, 1);
  EXPECT_EQ(st.LastSuccessAt, storage::utcTimestamp(success));
  // Compares the exact text, so the order of the keys counts too. One value fills both times
  // because the clock has not moved between the page and the attempt.
  EXPECT_EQ(core::Json(st).dump(),
            fmt::format(R"({{"status":"offline","lastSuccessAt":"{0}","lastAttemptAt":"{0}","interviewOffset":1,)"
                        R"("interviewTotal":1,"lastError":"velmora: not connected"}})",
                        st.LastSuccessAt));
}

TEST_F(ProjectionTest, TombstoneIsRefusedWithAnActiveCall) {
  auto project = apply(folder("f1", "P")).ID;
  db.startCall(project);
  auto st = db->TombstoneResearchBatch(ctx, project, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "end the live recording before deleting this research");
  EXPECT_EQ(db.query<std::string>("SELECT COALESCE(deleted_at, '') FROM research_batches WHERE id = ?", project), "");

  ASSERT_TRUE(db->FinalizeActiveCall(ctx));
  // An empty deletion time means now, taken from the store's clock, as the next check shows.
  ASSERT_TRUE(db->TombstoneResearchBatch(ctx, project, ""));
  EXPECT_EQ(db.query<std::string>("SELECT deleted_at FROM research_batches WHERE id = ?", project),
            storage::utcTimestamp(clock.now()));
  EXPECT_EQ(db->TombstoneResearchBatch(ctx, 999, "x").error().message(), "research batch 999 not found");
  EXPECT_THAT(db->ListDeletedResearchBatches(ctx).value(), ElementsAre(testing::Field(&storage::ResearchBatchSummary::ID, project)));
}

TEST_F(ProjectionTest, ConcurrentApplyOfOneFolderMirrorsItOnce) {
  // A second store on the same file, so the two threads compete through separate stores and not
  // within one.
  auto second = storage::OpenSQLite(db.path());
  ASSERT_TRUE(second);
  // A new folder in each round makes both threads start from a missing row every time, which is
  // the moment when a duplicate could be inserted.
  for (int round = 0; round < 20; round++) {
    auto f = folder(fmt::format("f{}", round), fmt::format("Folder {}", round));
    core::Result<storage::ResearchBatchSummary> a, b;
    std::thread t1([&] { a = db->ApplyCoreFolder(ctx, f, std::nullopt); });
    std::thread t2([&] { b = (*second)->ApplyCoreFolder(ctx, f, std::nullopt); });
    t1.join();
    t2.join();
    // Both sides must succeed: the one that comes second has to find the row of the first and
    // return its id. The message is built only on failure and takes the error of the side that
    // failed.
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).message();
    EXPECT_EQ(a->ID, b->ID);
  }
  // One project per round; a duplicated insert would push the count above 20.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM research_batches"), 20);
}

TEST_F(ProjectionTest, LinkingALocalProjectToANewFolder) {
  auto p = db.project("Mine", R"([{"id":"q","text":"Kept?"}])");
  auto other = apply(folder("taken", "Other")).ID;

  // Without a pack the local questions stay, just as when a folder is adopted by name.
  auto linked = db->LinkLocalBatchToCoreFolder(ctx, p, folder("new", "Mine"), std::nullopt);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->CoreFolderID, "new");
  EXPECT_EQ(linked->SyncState, "synced");
  EXPECT_EQ(db.query<std::string>("SELECT question_pack_json FROM research_batches WHERE id = ?", p),
            R"([{"id":"q","text":"Kept?"}])");

  // By now p is linked to "new", so the last case meets an existing link. The blank folder id is
  // tried on the same project and still reports the missing id, so the arguments are checked
  // before the link.
  struct Case {
    int64_t id;
    const char* folderID;
    std::string err;
  } cases[] = {
      {0, "x", "research batch id is required"},
      {p, " ", "core folder id is required"},
      {999, "x", "research batch 999 not found"},
      {p, "elsewhere", fmt::format("research batch {} is already linked to a Core folder", p)},
  };
  for (auto& c : cases) {
    auto r = db->LinkLocalBatchToCoreFolder(ctx, c.id, folder(c.folderID, "n"), std::nullopt);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto fresh = db.project("Fresh");
  // Folder "taken" already belongs to the project named Other. The local project is called Fresh,
  // so the refusal comes from the folder and not from the project's own name.
  auto clash = db->LinkLocalBatchToCoreFolder(ctx, fresh, folder("taken", "Other"), std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "a project with this name is already synced; rename this project first");
  EXPECT_NE(other, fresh);
}

TEST_F(ProjectionTest, PushOutcomesIdentityAndUnsyncedLists) {
  auto local = db.project("Local");
  auto linked = apply(folder("f1", "Linked")).ID;
  auto a = endedCall(local);
  auto b = endedCall(linked, "b.ogg");
  // An ended call with an empty audio path; it is missing from all the unsynced lists below.
  auto noAudio = endedCall(local, "");
  // Started after the endedCall lines, since each of those finishes the active call and would end
  // this one as well.
  db.startCall(local);  // active: never listed

  auto ids = [](const std::vector<storage::EndedCallSummary>& v) {
    std::vector<int64_t> out;
    for (auto& c : v) out.push_back(c.ID);
    return out;
  };
  // Project id 0 stands for all projects; a real id narrows the list to that project's calls.
  EXPECT_THAT(ids(db->ListUnsyncedLocalCalls(ctx, 0).value()), ElementsAre(a, b));
  EXPECT_THAT(ids(db->ListUnsyncedLocalCalls(ctx, linked).value()), ElementsAre(b));
  EXPECT_THAT(db->ListUnsyncedLocalBatches(ctx).value(),
              ElementsAre(testing::Field(&storage::ResearchBatchSummary::ID, local)));

  ASSERT_TRUE(db->MarkCallSyncError(ctx, a, "upload failed"));
  EXPECT_THAT(ids(db->ListUnsyncedLocalCalls(ctx, 0).value()), ElementsAre(a, b)) << "an error call is retried";
  // Linking trims the title and uses it for the empty name, clears the earlier error and stores an
  // empty web address as NULL. The two COALESCE markers make those NULLs visible in the joined
  // text.
  ASSERT_TRUE(db->MarkCallCoreLinked(ctx, a, "int_1", "", " Title "));
  EXPECT_EQ(db.query<std::string>("SELECT name || '|' || sync_state || '|' || COALESCE(sync_error, '-') || '|' || "
                                  "COALESCE(core_web_url, 'null') FROM calls WHERE id = ?", a),
            "Title|synced|-|null");
  EXPECT_THAT(ids(db->ListUnsyncedLocalCalls(ctx, 0).value()), ElementsAre(b));
  EXPECT_EQ(db->MarkCallCoreLinked(ctx, 999, "x", "", "").error().message(), "call 999 not found");
  EXPECT_EQ(db->MarkCallCoreLinked(ctx, a, " ", "", "").error().message(), "core interview id is required");

  ASSERT_TRUE(db->MarkResearchBatchSyncError(ctx, local, "offline"));
  EXPECT_EQ(db->GetResearchBatchSummary(ctx, local)->SyncError, "offline");
  // After the clear the project reads synced and drops out of the unsynced list. The other project
  // was synced from the start, so the list is then empty.
  ASSERT_TRUE(db->ClearResearchBatchSyncError(ctx, local));
  EXPECT_EQ(db->GetResearchBatchSummary(ctx, local)->SyncState, "synced");
  EXPECT_TRUE(db->ListUnsyncedLocalBatches(ctx)->empty());

  ASSERT_TRUE(db->ApplyQuestionPack(ctx, linked, {.Questions = {{"q1", "One"}}, .Version = 4}));
  EXPECT_EQ(db->GetResearchBatch(ctx, linked)->Questions.size(), 1u);
  EXPECT_EQ(db->ApplyQuestionPack(ctx, 999, {}).error().message(), "research batch 999 not found");

  // Removes the identity so that the next call has to create one. The second call must return the
  // same value, because interviews from the cloud are matched to calls by it and a new one would
  // break the match.
  db.sql(fmt::format("UPDATE calls SET live_source_id = NULL WHERE id = {}", noAudio));
  auto first = db->EnsureLiveSourceID(ctx, noAudio).value();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(db->EnsureLiveSourceID(ctx, noAudio).value(), first);
  EXPECT_EQ(db->EnsureLiveSourceID(ctx, 999).error().message(), "call 999 not found");
  EXPECT_EQ(db->EnsureLiveSourceID(ctx, 0).error().message(), "call id is required");
}

}  // namespace
