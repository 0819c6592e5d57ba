#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "worker_standin.hpp"

using namespace storetest;
using core::Json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

const core::Context& ctx = bg();

// A live call of a project whose hypotheses the worker has seeded: one linked to a
// project hypothesis, one of the call alone.
struct Tracker {
  TempStore db;
  int64_t project = 0, call = 0, parent = 0, linked = 0, solo = 0;

  // The steps depend on each other: the call needs the project, and the worker needs the ids of
  // both the call and the parent. The deck is cleared right after the start, before any test adds
  // probes. runWorker returns one result per operation in the order given, so ids[0] is the linked
  // hypothesis and ids[1] the solo one.
  Tracker() {
    project = db->CreateResearchBatch(ctx, "Tracker")->ID;
    parent = db->AddBatchHypothesis(ctx, project, "Teams share one login", 5)->ID;
    call = db.startCall(project);
    clearOpeningDeck();
    auto ids = runWorker(db.path(), {{{"op", "hypothesis"}, {"call", call}, {"text", "Teams share one login"},
                                      {"parent", parent}},
                                     {{"op", "hypothesis"}, {"call", call}, {"text", "Exports are manual"}}});
    linked = ids[0].get<int64_t>();
    solo = ids[1].get<int64_t>();
  }
  // Opening cards are the ladder's concern; these tests look at the worker's probes.
  void clearOpeningDeck() {
    // Deletes all probes of the call, so it may only run before a test has added its own.
    db.exec([&](storage::sqlite::Conn& c) { return c.exec("DELETE FROM probes WHERE call_id = ?", call); });
  }
  // Takes the fields by value and adds the operation and the call, so a test names only what
  // matters to it. Returns the id of the new row.
  int64_t probe(Json fields) {
    fields["op"] = "probe";
    fields["call"] = call;
    return workerInsert(db.path(), fields);
  }
  // A column name cannot be bound as a parameter and is pasted into the SQL, so pass only fixed
  // names. NULL reads as an empty string.
  std::string probeColumn(int64_t id, const std::string& col) {
    return db.query<std::string>("SELECT COALESCE(" + col + ", '') FROM probes WHERE id = ?", id);
  }
};

TEST(Hypotheses, ReadsJoinTheProjectParent) {
  Tracker t;
  // One piece of evidence moves two scores: the call's hypothesis and its project parent both go
  // from 0 to 0.4 and count one piece each.
  runWorker(t.db.path(), {{{"op", "evidence"}, {"hypothesis", t.linked}, {"batch", "b_1"}, {"delta", 0.4}}});
  auto hs = t.db->ListHypothesesForCall(ctx, t.call);
  ASSERT_TRUE(hs) << hs.error().message();
  ASSERT_EQ(hs->size(), 2u);
  auto& h = (*hs)[0];
  EXPECT_EQ(h.ID, t.linked);
  EXPECT_DOUBLE_EQ(h.Score, 0.4);
  EXPECT_EQ(h.EvidenceCount, 1);
  EXPECT_EQ(h.BatchScore, 0.4);
  EXPECT_EQ(h.BatchStatus, "open");
  EXPECT_EQ(h.BatchEvidenceCount, 1);

  Json linked = (*hs)[0], solo = (*hs)[1];
  std::vector<std::string> keys;
  for (auto& [k, v] : linked.items()) keys.push_back(k);
  // ElementsAre checks the order of the keys as well as their names, so adding or moving a field
  // in the JSON breaks this test.
  EXPECT_THAT(keys, ElementsAre("id", "callId", "batchHypothesisId", "text", "priority", "score", "status",
                                "evidenceCount", "batchScore", "batchStatus", "batchEvidenceCount", "createdAt",
                                "updatedAt"));
  // The two missing values are written differently: the parent id stays in the JSON as null, while
  // the parent's score is left out altogether.
  EXPECT_TRUE(solo["batchHypothesisId"].is_null());
  EXPECT_FALSE(solo.contains("batchScore"));

  EXPECT_EQ(t.db->GetHypothesis(ctx, 999).error().message(), "hypothesis 999 not found");
  auto active = t.db->ListHypothesesForActiveCall(ctx);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 2u);
}

TEST(Hypotheses, UpdateClampsTrimsAndRefusesArchived) {
  Tracker t;
  // A null err marks a case that must succeed. Priorities are forced into the range 1 to 10, so 0
  // becomes 1, 12 becomes 10 and 7 stays. wantPriority is not read for the failing case.
  struct Case {
    const char* text;
    int64_t priority;
    int64_t wantPriority;
    const char* err;
  } cases[] = {
      {"  Teams share logins  ", 0, 1, nullptr},
      {"Teams share logins", 12, 10, nullptr},
      {"Teams share logins", 7, 7, nullptr},
      {"   ", 5, 0, "hypothesis text is empty"},
  };
  for (auto& c : cases) {
    auto h = t.db->UpdateHypothesis(ctx, t.linked, c.text, c.priority);
    if (c.err) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->Text, "Teams share logins");
    EXPECT_EQ(h->Priority, c.wantPriority);
    // An edit of a linked hypothesis is carried over to its project parent, with the trimmed text
    // and the clamped priority.
    auto parent = t.db->GetBatchHypothesis(ctx, t.parent);
    EXPECT_EQ(parent->Text, "Teams share logins");
    EXPECT_EQ(parent->Priority, c.wantPriority);
  }

  // Archiving reaches the parent too, and from then on the hypothesis can no longer be edited.
  ASSERT_TRUE(t.db->ArchiveHypothesis(ctx, t.linked));
  EXPECT_EQ(t.db->GetBatchHypothesis(ctx, t.parent)->Status, "archived");
  auto refused = t.db->UpdateHypothesis(ctx, t.linked, "changed", 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("hypothesis {} not found or archived", t.linked));
  EXPECT_EQ(t.db->GetHypothesis(ctx, t.linked)->Text, "Teams share logins");
  // 7 comes from the third case, the last that succeeded; the refused update wanted 3.
  EXPECT_EQ(t.db->GetHypothesis(ctx, t.linked)->Priority, 7);

  // total_changes() is a running count of the rows changed through a connection, so an equal value
  // before and after shows that archiving a missing id wrote nothing there.
  auto changesBefore = t.db.query("SELECT total_changes()");
  ASSERT_TRUE(t.db->ArchiveHypothesis(ctx, 999));  // a missing id is not an error
  EXPECT_EQ(t.db.query("SELECT COUNT(*) FROM hypotheses WHERE status = 'archived'"), 1);
  EXPECT_EQ(t.db.query("SELECT total_changes()"), changesBefore);
}

TEST(Hypotheses, AddToActiveBatchNeedsAnActiveCallWithAProject) {
  TempStore db;
  auto none = db->AddHypothesisToActiveBatch(ctx, "H", 5);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::is(none.error(), storage::ErrNoActiveCall()));

  // An active call whose project was removed has no project to add to.
  auto orphan = db.startCall();
  db.exec([&](storage::sqlite::Conn& c) {
    return c.exec("UPDATE calls SET research_batch_id = NULL WHERE id = ?", orphan);
  });
  auto noProject = db->AddHypothesisToActiveBatch(ctx, "H", 5);
  ASSERT_FALSE(noProject);
  // A live call without a project gives the same message as no call at all.
  EXPECT_EQ(noProject.error().message(), "no active call");
  // The call still has no project at this point, so this message shows that the text is checked
  // first.
  EXPECT_EQ(db->AddHypothesisToActiveBatch(ctx, "  ", 5).error().message(), "hypothesis text is empty");

  auto project = db.project("P");
  auto call = db.startCall(project);
  // Creates two rows, the call's hypothesis and a parent in the call's project. The text is
  // trimmed and the priority of 11 is reduced to 10.
  auto h = db->AddHypothesisToActiveBatch(ctx, "  New idea ", 11);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->CallID, call);
  EXPECT_EQ(h->Text, "New idea");
  EXPECT_EQ(h->Priority, 10);
  ASSERT_TRUE(h->BatchHypothesisID);
  auto parent = db->GetBatchHypothesis(ctx, *h->BatchHypothesisID);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->ResearchBatchID, project);
}

TEST(Probes, ActiveOrderAndVisibility) {
  Tracker t;
  auto opening = t.probe({{"text", "warm up"}, {"rationale", "opening"}});
  auto worker = t.probe({{"text", "why one login?"}, {"hypothesis", t.linked}});
  auto manual = t.probe({{"text", "answered by hand"}, {"hypothesis", t.solo}});
  auto invalid = t.probe({{"text", "bad"}, {"hypothesis", t.solo}, {"validation", "invalid"}});
  auto customPending = t.probe({{"text", "my own, not asked"}, {"source", "custom"}});
  auto customAsked = t.probe({{"text", "my own, asked"}, {"source", "custom"}, {"committed", true}});
  t.db.exec([&](storage::sqlite::Conn& c) {
    // Only the time of the manual answer is set and the status is left alone, so the list has to
    // look at this column to hide the probe.
    return c.exec("UPDATE probes SET manual_answer_at = '2024-01-01T00:00:00.000Z' WHERE id = ?", manual);
  });
  (void)invalid;

  auto probes = t.db->GetActiveProbes(ctx);
  ASSERT_TRUE(probes) << probes.error().message();
  std::vector<int64_t> ids;
  for (auto& p : *probes) ids.push_back(p.ID);
  // The order is not that of creation: the custom probe already asked was inserted last and comes
  // first, then the opening card, then the worker's probe, and the custom one not yet asked comes
  // at the end. The invalid probe and the one answered by hand are missing.
  EXPECT_THAT(ids, ElementsAre(customAsked, opening, worker, customPending));
  auto first = t.db->GetActiveProbe(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->ID, customAsked);

  // Index 1 is the opening card, which has no hypothesis and was not committed. Those two keys are
  // left out, whereas a missing group is written as null.
  Json j = (*probes)[1];
  EXPECT_FALSE(j.contains("hypothesisId"));
  EXPECT_FALSE(j.contains("committedAt"));
  EXPECT_TRUE(j["probeGroupId"].is_null());
  EXPECT_EQ(j["source"], "system");
  EXPECT_TRUE(Json((*probes)[0]).contains("committedAt"));
}

TEST(Probes, DismissOneOrAll) {
  Tracker t;
  auto a = t.probe({{"text", "a"}, {"hypothesis", t.linked}});
  auto b = t.probe({{"text", "b"}, {"hypothesis", t.solo}});
  auto c = t.probe({{"text", "c"}, {"hypothesis", t.solo}});

  ASSERT_TRUE(t.db->DismissActiveProbe(ctx, a));
  EXPECT_EQ(t.probeColumn(a, "dismissed_reason"), "manual");
  EXPECT_EQ(t.probeColumn(b, "status"), "pending");
  ASSERT_TRUE(t.db->DismissActiveProbe(ctx, 12345));  // no match is fine
  // An id of 0 means every pending probe of the active call, which here leaves b and c to dismiss.
  ASSERT_TRUE(t.db->DismissActiveProbe(ctx, 0));
  for (auto id : {b, c}) {
    EXPECT_EQ(t.probeColumn(id, "status"), "dismissed");
    EXPECT_EQ(t.probeColumn(id, "dismissed_reason"), "manual");
  }
  ASSERT_TRUE(t.db->FinalizeActiveCall(ctx));
  EXPECT_TRUE(t.db->DismissActiveProbe(ctx, 0));  // no active call: nothing to do
}

TEST(Probes, RegenerateQueuesTheWorkerAndTheWorkerAnswers) {
  Tracker t;
  // Two variants of one question in the same group, and below them a probe of another hypothesis
  // which must be left alone.
  auto v0 = t.probe({{"text", "v0"}, {"hypothesis", t.linked}, {"group", "g1"}});
  auto v1 = t.probe({{"text", "v1"}, {"hypothesis", t.linked}, {"group", "g1"}, {"variant", 1}});
  auto other = t.probe({{"text", "other"}, {"hypothesis", t.solo}});

  struct Case {
    int64_t id;
    std::string err;
  } refusals[] = {{999, "hypothesis 999 not found"}};
  for (auto& r : refusals) EXPECT_EQ(t.db->RegenerateProbeVariants(ctx, r.id).error().message(), r.err);

  // The store only dismisses the old variants and records the request; new ones appear when the
  // worker next runs.
  ASSERT_TRUE(t.db->RegenerateProbeVariants(ctx, t.linked));
  EXPECT_EQ(t.probeColumn(v0, "dismissed_reason"), "regenerated");
  EXPECT_EQ(t.probeColumn(v1, "dismissed_reason"), "regenerated");
  EXPECT_EQ(t.probeColumn(other, "status"), "pending");
  auto snap = t.db->GetHypothesesSnapshot(ctx);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->PendingRegenerateHypothesisID, t.linked);

  // The tick picks up the recorded request and writes three new probes. With the untouched one
  // that makes the four active probes checked below, and the request is gone from the snapshot.
  auto tick = runWorker(t.db.path(), {{{"op", "tick"}, {"call", t.call}}});
  EXPECT_EQ(tick[0]["regenerated"], 3);
  snap = t.db->GetHypothesesSnapshot(ctx);
  EXPECT_FALSE(snap->PendingRegenerateHypothesisID);
  EXPECT_EQ(snap->ActiveProbes.size(), 4u);
  EXPECT_FALSE(Json(*snap).contains("pendingRegenerateHypothesisId"));
}

TEST(Probes, RegenerateAndSelectRefuseAHypothesisOfAnEndedCall) {
  Tracker t;
  auto oldProbe = t.probe({{"text", "old"}, {"hypothesis", t.linked}});
  auto next = t.db.startCall(t.project);  // ends t.call; its probes are retired as the call ends
  (void)next;
  // Sets the probe back to pending so that the last check means something: a refused call that
  // still dismissed probes would change this status.
  t.db.exec([&](storage::sqlite::Conn& c) {
    return c.exec("UPDATE probes SET status = 'pending', dismissed_reason = NULL WHERE id = ?", oldProbe);
  });
  auto want = fmt::format("hypothesis {} does not belong to the active call", t.linked);
  EXPECT_EQ(t.db->RegenerateProbeVariants(ctx, t.linked).error().message(), want);
  EXPECT_EQ(t.db->SelectHypothesisForProbe(ctx, t.linked).error().message(), want);
  EXPECT_EQ(t.probeColumn(oldProbe, "status"), "pending");

  ASSERT_TRUE(t.db->FinalizeActiveCall(ctx));
  // The three calls run while the list is being built, all of them with no active call. Each has
  // to return the same error and must not pass silently.
  for (auto st : {t.db->RegenerateProbeVariants(ctx, t.linked), t.db->SelectHypothesisForProbe(ctx, t.linked),
                  t.db->DismissChoiceSlate(ctx)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::is(st.error(), storage::ErrNoActiveCall()));
  }
}

TEST(Slate, SnapshotDecodesSelectsAndDismisses) {
  Tracker t;
  auto snap = t.db->GetHypothesesSnapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  Json j = *snap;
  // Before the worker has written anything, the slate and the summary are missing from the JSON,
  // while the active probe is there as null.
  EXPECT_FALSE(j.contains("choiceSlate"));
  EXPECT_FALSE(j.contains("sessionSummary"));
  EXPECT_TRUE(j["activeProbe"].is_null());

  Json candidate = {{"hypothesisId", t.solo}, {"text", "Exports are manual"}, {"relevance", 0.8},
                    {"whyNow", "they mentioned CSV"}, {"teaserQuestion", "How do you export?"},
                    {"score", 0.1}, {"priority", 5}};
  runWorker(t.db.path(), {{{"op", "slate"}, {"call", t.call}, {"slate", Json::array({candidate})}, {"batch", "b_9"}},
                          {{"op", "summary"}, {"call", t.call}, {"text", "Talks about exports"}}});
  snap = t.db->GetHypothesesSnapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->ChoiceSlate.size(), 1u);
  EXPECT_EQ(snap->ChoiceSlate[0].HypothesisID, t.solo);
  EXPECT_EQ(snap->SessionSummary, "Talks about exports");
  j = *snap;
  EXPECT_EQ(j["choiceSlate"][0], candidate);  // optional keys stay out when the worker left them out

  // Selecting records the choice on the call and clears the slate together with its batch id, so
  // the same slate is not offered again.
  ASSERT_TRUE(t.db->SelectHypothesisForProbe(ctx, t.solo));
  EXPECT_EQ(t.db.query("SELECT selected_hypothesis_id FROM calls WHERE id = ?", t.call), t.solo);
  EXPECT_EQ(t.db.query("SELECT choice_slate_json IS NULL AND choice_slate_batch_id IS NULL FROM calls WHERE id = ?",
                       t.call),
            1);

  // The raw text lacks its closing bracket. A slate that cannot be parsed fails the whole snapshot
  // instead of being shown as empty.
  runWorker(t.db.path(), {{{"op", "slate"}, {"call", t.call}, {"raw", "[{\"hypothesisId\": \"x\"}"}}});
  auto bad = t.db->GetHypothesesSnapshot(ctx);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parse choice slate json: "));
  // Dismissing clears the stored slate without having to parse it, which makes the snapshot
  // readable again.
  ASSERT_TRUE(t.db->DismissChoiceSlate(ctx));
  EXPECT_TRUE(t.db->GetHypothesesSnapshot(ctx));
}

TEST(Evidence, ListsStarsAndOrder) {
  Tracker t;
  // The second and third pieces share a time on purpose, so their order depends on the id. The
  // first and third belong to one hypothesis and bring it from 0 to 0.5 and then to 1.0.
  auto ids = runWorker(
      t.db.path(),
      {{{"op", "evidence"}, {"hypothesis", t.linked}, {"batch", "b_1"}, {"delta", 0.5}, {"at", "2024-01-01T00:00:01.000Z"}},
       {{"op", "evidence"}, {"hypothesis", t.solo}, {"batch", "b_2"}, {"delta", -0.2}, {"at", "2024-01-01T00:00:03.000Z"}},
       {{"op", "evidence"}, {"hypothesis", t.linked}, {"batch", "b_3"}, {"delta", 0.5}, {"at", "2024-01-01T00:00:03.000Z"}}});
  int64_t e1 = ids[0].get<int64_t>(), e2 = ids[1].get<int64_t>(), e3 = ids[2].get<int64_t>();

  auto all = t.db->ListEvidenceForActiveCall(ctx);
  ASSERT_TRUE(all);
  std::vector<int64_t> got;
  for (auto& e : *all) got.push_back(e.ID);
  EXPECT_THAT(got, ElementsAre(e3, e2, e1));  // newest first, higher id first on equal times
  auto mine = *t.db->ListEvidenceForHypothesis(ctx, t.linked);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ID, e3);
  EXPECT_DOUBLE_EQ(mine[0].ScoreAfter, 1.0);  // the worker clamps
  // Two deltas of +0.5 confirm the hypothesis at +1.0.
  EXPECT_EQ(t.db->GetHypothesis(ctx, t.linked)->Status, "confirmed");

  // Starred in the order e3, e1, but listed below as e1 first: the list follows the time of the
  // evidence and not the moment it was starred.
  EXPECT_EQ(*t.db->ToggleEvidenceStar(ctx, e3), true);
  EXPECT_EQ(*t.db->ToggleEvidenceStar(ctx, e1), true);
  auto starred = *t.db->ListStarredEvidenceForCall(ctx, t.call);
  ASSERT_EQ(starred.size(), 2u);
  EXPECT_EQ(starred[0].ID, e1);  // oldest first
  EXPECT_TRUE(starred[0].Saved);
  EXPECT_EQ(*t.db->ToggleEvidenceStar(ctx, e3), false);
  EXPECT_EQ(t.db->ToggleEvidenceStar(ctx, 999).error().message(), "evidence 999 not found");

  // This list was read before any star was set, so saved is false. The worker's evidence named no
  // probe, hence the null.
  Json j = (*all)[0];
  EXPECT_TRUE(j["probeId"].is_null());
  EXPECT_EQ(j["saved"], false);

  ASSERT_TRUE(t.db->FinalizeActiveCall(ctx));
  // Without an active call the list is empty and not an error, unlike the slate and regenerate
  // calls.
  EXPECT_TRUE(t.db->ListEvidenceForActiveCall(ctx)->empty());
}

TEST(BatchContext, WindowAroundTheAnchor) {
  TempStore db;
  auto call = db.startCall();
  std::vector<std::string> ids;
  db.exec([&](storage::sqlite::Conn& c) -> core::Status {
    for (int i = 0; i < 6; i++) {
      // Zero-padded ids sort in the same order as the times, which lie one second apart, so both
      // orders put the lines in sequence.
      ids.push_back(fmt::format("b_{:016x}", i + 1));
      TRY(c.exec("INSERT INTO batches (id, text, call_id, created_at) VALUES (?, ?, ?, ?)", ids.back(),
                 fmt::format("line {}", i), call, fmt::format("2024-01-01T00:00:0{}.000Z", i)));
    }
    return core::ok();
  });
  struct Case {
    std::string anchor;
    int radius;
    std::vector<std::string> want;
    size_t highlighted;
  } cases[] = {
      {ids[0], 2, {ids[0], ids[1], ids[2]}, 0},
      {" " + ids[3] + " ", 1, {ids[2], ids[3], ids[4]}, 1},
      {ids[5], 0, {ids[3], ids[4], ids[5]}, 2},  // radius below 1 means 2
  };
  for (auto& c : cases) {
    auto lines = db->GetBatchContext(ctx, c.anchor, c.radius);
    ASSERT_TRUE(lines) << lines.error().message();
    std::vector<std::string> got;
    for (auto& l : *lines) got.push_back(l.ID);
    EXPECT_EQ(got, c.want) << c.anchor;
    // Checks every line, so exactly one may be highlighted and it has to be the anchor.
    for (size_t i = 0; i < lines->size(); i++) EXPECT_EQ((*lines)[i].Highlight, i == c.highlighted) << c.anchor;
  }

  auto other = db.startCall();  // ends the first call; its batches are not this call's
  (void)other;
  // The batch still exists, but it belongs to the call that has ended, so the lookup treats it as
  // not found.
  auto foreign = db->GetBatchContext(ctx, ids[0], 2);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "batch \"" + ids[0] + "\" not found for active call");
}

}  // namespace
