// What the interface's polls cost during an interview at realistic scale: the
// suggestion state (which also runs the opening-deck seeding transaction) and the
// tracker snapshot, against the plain active-probe read as the baseline.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "storage/store.hpp"

namespace {

// Times four store reads against one populated SQLite database, one read per benchmark iteration.
// The database is built on first use and then shared, so the benchmarks see the same active call,
// and anything one read writes stays for the next. The project, call and hypotheses are created
// through the store's own operations, while the bulk rows are inserted directly over a connection.
const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// A live call with 20 hypotheses, 600 transcript batches, 300 retired probes,
// 3 pending ones and 400 evidence rows.
struct Interview {
  std::string dir;
  storage::StorePtr store;

  Interview() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = *storage::OpenSQLite(dir + "/bench.sqlite");
    auto project = *store->CreateResearchBatch(bg(), "Payroll");
    for (int i = 0; i < 20; i++) (void)store->AddBatchHypothesis(bg(), project.ID, fmt::format("H{}", i), 5);
    auto call = *store->StartCall(bg(), project.ID, "en");
    (void)store->ActOnSuggestion(bg(), "skip_intro");
    for (int i = 0; i < 20; i++) (void)store->AddHypothesisToActiveBatch(bg(), fmt::format("Call H{}", i), 5);
    (void)store->withConn(bg(), [&](storage::sqlite::Conn& c) -> core::Status {
      // One transaction covers all 1303 inserts, so they share a single commit.
      TRY(c.exec("BEGIN"));
      for (int i = 0; i < 600; i++) {
        // Zero-padded ids sort as text in insertion order, and row 599 gets the time 00:09:59.
        TRY(c.exec("INSERT INTO batches (id, text, call_id, created_at) VALUES (?, ?, ?, ?)",
                   fmt::format("b_{:016x}", i), fmt::format("turn {}", i), call,
                   fmt::format("2024-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60)));
      }
      for (int i = 0; i < 303; i++) {
        // The offset cycles through the call's first 20 hypotheses by id: the pending rows 300,
        // 301 and 302 use offsets 0, 1 and 2.
        TRY(c.exec("INSERT INTO probes (call_id, hypothesis_id, text, rung_index, status, dismissed_reason) "
                   "SELECT ?, id, ?, ?, ?, ? FROM hypotheses WHERE call_id = ? ORDER BY id LIMIT 1 OFFSET ?",
                   call, fmt::format("q{}", i), i % 3, i < 300 ? "dismissed" : "pending",
                   i < 300 ? "regenerated" : "", call, i % 20));
      }
      for (int i = 0; i < 400; i++) {
        // The 400 rows quote the first 400 batches, 20 rows for each of the 20 offsets.
        TRY(c.exec("INSERT INTO hypothesis_evidence (hypothesis_id, batch_id, quote, delta, reasoning, score_before, "
                   "score_after) SELECT id, ?, 'quote', 0.01, 'r', 0, 0.01 FROM hypotheses WHERE call_id = ? "
                   "ORDER BY id LIMIT 1 OFFSET ?",
                   fmt::format("b_{:016x}", i), call, i % 20));
      }
      TRY(c.exec("COMMIT"));
      return core::ok();
    });
  }
  ~Interview() {
    // The database is closed before its directory is deleted.
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

Interview& interview() {
  static Interview i;
  return i;
}

void BM_ActiveProbesBaseline(benchmark::State& state) {
  // Taking the reference before the loop keeps the fixture's construction out of the timed
  // iterations.
  auto& s = *interview().store;
  for (auto _ : state) benchmark::DoNotOptimize(s.GetActiveProbes(bg()));
}
BENCHMARK(BM_ActiveProbesBaseline);

void BM_GetActiveSuggestion(benchmark::State& state) {
  auto& s = *interview().store;
  for (auto _ : state) benchmark::DoNotOptimize(s.GetActiveSuggestion(bg()));
}
BENCHMARK(BM_GetActiveSuggestion);

void BM_GetHypothesesSnapshot(benchmark::State& state) {
  auto& s = *interview().store;
  for (auto _ : state) benchmark::DoNotOptimize(s.GetHypothesesSnapshot(bg()));
}
BENCHMARK(BM_GetHypothesesSnapshot);

void BM_ListEvidenceForActiveCall(benchmark::State& state) {
  auto& s = *interview().store;
  for (auto _ : state) benchmark::DoNotOptimize(s.ListEvidenceForActiveCall(bg()));
}
BENCHMARK(BM_ListEvidenceForActiveCall);

}  // namespace
