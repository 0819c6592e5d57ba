#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "worker_standin.hpp"

using namespace storetest;
using core::Json;

namespace {

const core::Context& ctx = bg();

// The researcher works the tracker and the ladder while the worker process ticks
// (heartbeat, consuming batches, scoring, answering) on its own connection. Every
// operation succeeds, and the rows both sides wrote stay consistent.
TEST(WorkerConcurrency, TrackerAndLadderWhileTheWorkerTicks) {
  TempStore db;
  auto project = *db->CreateResearchBatch(ctx, "Concurrent");
  auto call = db.startCall(project.ID);
  ASSERT_TRUE(db->ActOnSuggestion(ctx, "skip_intro"));
  auto h1 = db->AddHypothesisToActiveBatch(ctx, "Exports are manual", 6);
  auto h2 = db->AddHypothesisToActiveBatch(ctx, "Teams share one login", 4);
  ASSERT_TRUE(h1 && h2);

  WorkerStandIn worker(db.path(), {{{"op", "run"}, {"call", call}, {"min_ticks", 40}}});
  for (int round = 0; round < 12; round++) {
    storage::BatchSpeakerMeta meta{"A", "respondent", 0.9, "diarization"};
    ASSERT_TRUE(db->InsertBatchWithSpeaker(ctx, fmt::format("turn {}", round), meta));
    // Worker-style probes on the ladder, written from the test side for this round.
    db.exec([&](storage::sqlite::Conn& c) -> core::Status {
      for (int v = 0; v < 2; v++) {
        TRY(c.exec("INSERT INTO probes (call_id, hypothesis_id, text, probe_group_id, variant_index) "
                   "VALUES (?, ?, ?, ?, ?)",
                   call, round % 2 ? h1->ID : h2->ID, fmt::format("q{}.{}", round, v), fmt::format("g{}", round), v));
      }
      return core::ok();
    });
    auto s = db->GetActiveSuggestion(ctx);
    ASSERT_TRUE(s) << s.error().message();
    auto action = std::array{"ask", "answered", "skip"}[round % 3];
    auto r = db->ActOnSuggestion(ctx, action);
    ASSERT_TRUE(r) << action << ": " << r.error().message();

    auto snap = db->GetHypothesesSnapshot(ctx);
    ASSERT_TRUE(snap) << snap.error().message();
    auto evidence = db->ListEvidenceForActiveCall(ctx);
    ASSERT_TRUE(evidence) << evidence.error().message();
    if (!evidence->empty()) {
      ASSERT_TRUE(db->ToggleEvidenceStar(ctx, evidence->front().ID));
    }
    if (round == 5) ASSERT_TRUE(db->RegenerateProbeVariants(ctx, h1->ID));
    ASSERT_TRUE(db->UpdateHypothesis(ctx, h2->ID, fmt::format("Teams share one login ({})", round), 4));
  }
  auto run = worker.finish();
  ASSERT_EQ(run.size(), 1u);
  EXPECT_GE(run[0]["ticks"].get<int>(), 40);
  EXPECT_GT(run[0]["evidence"].get<int>(), 0);

  // One more tick picks up whatever the last round left.
  runWorker(db.path(), {{{"op", "tick"}, {"call", call}}});

  EXPECT_NE(db.query<std::string>("SELECT COALESCE(worker_alive_at, '') FROM calls WHERE id = ?", call), "");
  EXPECT_EQ(db.query<std::string>("SELECT last_applied_batch_id FROM calls WHERE id = ?", call),
            db.query<std::string>("SELECT id FROM batches WHERE call_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                  call));
  // Every manual answer woke the worker with its own trigger batch and was closed by it.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM probes WHERE manual_answer_at IS NOT NULL"),
            db.query("SELECT COUNT(*) FROM batches WHERE speaker_source = 'manual_answer'"));
  EXPECT_GT(db.query("SELECT COUNT(*) FROM probes WHERE manual_answer_at IS NOT NULL"), 0);
  EXPECT_EQ(db.query<std::string>("SELECT group_concat(status || ':' || COALESCE(dismissed_reason, '')) FROM probes WHERE manual_answer_at IS NOT NULL AND status <> 'answered'"), "");
  // Scores and counts: one evidence row per delta on the call hypothesis and its parent.
  for (auto id : {h1->ID, h2->ID}) {
    auto h = *db->GetHypothesis(ctx, id);
    EXPECT_EQ(h.EvidenceCount, db.query("SELECT COUNT(*) FROM hypothesis_evidence WHERE hypothesis_id = ?", id));
    EXPECT_EQ(h.BatchEvidenceCount, h.EvidenceCount);
  }
  EXPECT_EQ(db->GetHypothesis(ctx, h2->ID)->Text, "Teams share one login (11)");
  EXPECT_EQ(db->GetBatchHypothesis(ctx, *db->GetHypothesis(ctx, h2->ID)->BatchHypothesisID)->Text,
            "Teams share one login (11)");
  // The regenerate request was answered and cleared.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls WHERE probe_regenerate_hypothesis_id IS NOT NULL"), 0);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM probes WHERE rationale = 'regenerated'"), 3);
}

}  // namespace
