// Store operations at interview scale, each beside a baseline measured in the
// same run: inserting a batch (vs. a plain INSERT of the same row), rendering a
// 3-hour transcript of 2,000 batches (vs. a plain SELECT of the same rows), and
// reading the active call while a second connection writes (vs. the same read
// with no writer), and reading a call's lines through the read-only store while
// another connection holds the write lock (vs. no lock). The ratios are printed
// after the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "storage/store.hpp"

namespace {

using benchsupport::bg;
using benchsupport::check;

// A fresh database with one project and one live call.
struct LiveCall {
  std::string dir;
  storage::StorePtr store;
  // Id of the live call, which the benchmarks bind in their own SQL and pass to the store's reads.
  int64_t call = 0;

  LiveCall() {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = *storage::OpenSQLite(dir + "/bench.sqlite");
    // The project has to exist before the call starts: StartCall below is given project 1, the id
    // this first row gets in a fresh database.
    check(store->withConn(bg(), [](storage::sqlite::Conn& c) -> core::Status {
      TRY(c.exec("INSERT INTO research_batches (name) VALUES ('Bench')"));
      return core::ok();
    }));
    call = *store->StartCall(bg(), 1, "en");
  }
  ~LiveCall() {
    // Closed before its directory is removed. Benchmarks that open more connections declare them
    // after this object, so those are destroyed before this runs.
    store->Close();
    std::filesystem::remove_all(dir);
  }
  // 2,000 turns spread over three hours, alternating speakers.
  void fillThreeHours() {
    check(store->withConn(bg(), [&](storage::sqlite::Conn& c) -> core::Status {
      // One transaction for all the rows; without it each of the 2,000 inserts would commit on its
      // own and make the setup much slower.
      TRY(c.exec("BEGIN"));
      // Has no WHERE because the database holds a single call. The start is moved to 09:00 so that
      // the turns below fall after it.
      TRY(c.exec("UPDATE calls SET started_at = '2024-01-01T09:00:00.000Z', respondent_speaker_id = 'A'"));
      for (int i = 0; i < 2000; i++) {
        // Integer seconds, 5.4 apart on average: turn 1 is at 5 s, turn 1,000 at 5,400 s
        // (10:30:00) and turn 1,999 at 10,794 s (11:59:54). The hour stays at two digits, so the
        // timestamps sort as text.
        int secs = i * 10800 / 2000;
        // The padded hex id rises with the turn number, so ordering by created_at and then id
        // gives the turns in the order they were written.
        TRY(c.exec("INSERT INTO batches (id, text, call_id, created_at, speaker_id) VALUES (?, ?, ?, ?, ?)",
                   fmt::format("b_{:016x}", i), fmt::format("turn {} with a sentence of ordinary length", i), call,
                   fmt::format("2024-01-01T{:02}:{:02}:{:02}.000Z", 9 + secs / 3600, secs / 60 % 60, secs % 60),
                   i % 2 ? "A" : "B"));
      }
      TRY(c.exec("COMMIT"));
      return core::ok();
    }));
  }
};

void BM_PlainInsert(benchmark::State& state) {
  LiveCall db;
  int64_t n = 0;
  for (auto _ : state) {
    // No BEGIN here, so the insert commits by itself and each iteration pays for one whole
    // transaction.
    check(db.store->withConn(bg(), [&](storage::sqlite::Conn& c) -> core::Status {
      // Only the id changes between iterations, through n; the text is the one the store benchmark
      // inserts, so both write the same amount of it.
      TRY(c.exec("INSERT INTO batches (id, text, call_id, created_at, speaker_id, speaker_role, speaker_confidence, "
                 "speaker_source) VALUES (?, ?, ?, ?, ?, 'unknown', 1.0, 'diarization')",
                 fmt::format("b_{:016x}", n++), "I usually pay the invoices at the end of the month", db.call,
                 "2024-01-01T09:00:00.000Z", "A"));
      return core::ok();
    }));
  }
}
BENCHMARK(BM_PlainInsert);

void BM_InsertBatchWithSpeaker(benchmark::State& state) {
  LiveCall db;
  // Built once outside the loop, so the figure covers the insert and not the making of the speaker
  // data.
  auto meta = storage::batchSpeakerMetaFromEvent("A");
  for (auto _ : state) check(db.store->InsertBatchWithSpeaker(bg(), "I usually pay the invoices at the end of the month", meta));
}
BENCHMARK(BM_InsertBatchWithSpeaker);

void BM_PlainSelectThreeHours(benchmark::State& state) {
  LiveCall db;
  db.fillThreeHours();
  for (auto _ : state) {
    size_t bytes = 0;
    // Fetches the same 2,000 rows in time order without formatting them, which leaves the
    // rendering as the difference between the two benchmarks.
    check(db.store->withConn(bg(), [&](storage::sqlite::Conn& c) {
      // Columns count from 0, so text(2) is the turn's text. Summing its length makes the loop
      // read the text of each row, and the sum is kept alive below so the compiler cannot drop the
      // work.
      return c.query("SELECT created_at, speaker_id, text FROM batches WHERE call_id = ? ORDER BY created_at, id",
                     [&](const storage::sqlite::Stmt& s) { bytes += s.text(2).size(); }, db.call);
    }));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainSelectThreeHours)->Unit(benchmark::kMillisecond);

void BM_RenderThreeHourTranscript(benchmark::State& state) {
  LiveCall db;
  db.fillThreeHours();
  for (auto _ : state) {
    auto text = db.store->MaterializeCallTranscript(bg(), db.call);
    // A failed render marks the benchmark as failed with the store's message, so an error is not
    // reported as a fast result.
    if (!text) state.SkipWithError(text.error().message().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderThreeHourTranscript)->Unit(benchmark::kMillisecond);

// Times reads of the active call on this thread, while an optional second thread writes through
// its own connection to the same file.
void activeCallReads(benchmark::State& state, bool withWriter) {
  LiveCall db;
  db.fillThreeHours();
  // Shared with the writer thread: stop ends its loop, writes counts its committed transactions.
  // Both are atomic because the two threads use them at the same time.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  std::thread writer;
  if (withWriter) {
    // The research worker: its own connection, one short write transaction after another.
    writer = std::thread([&] {
      auto conn = storage::openConfiguredConn(db.store->path(), storage::kBusyTimeoutMs);
      check(conn ? core::ok() : core::Status(core::fail(conn.error())));
      while (!stop.load()) {
        // BEGIN IMMEDIATE takes the write lock at the start instead of at the first UPDATE. The
        // evidence insert selects from hypotheses, so it adds a row only when one exists.
        auto st = (*conn)->execScript(
            "BEGIN IMMEDIATE; UPDATE calls SET worker_alive_at = strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
            "fast_forward_count = fast_forward_count + 1 WHERE status = 'active'; "
            "INSERT INTO hypothesis_evidence (hypothesis_id, batch_id, quote, delta, reasoning, score_before, "
            "score_after) SELECT id, 'b', 'q', 0.1, 'r', 0, 0.1 FROM hypotheses LIMIT 1; COMMIT;");
        // Only transactions that ran through to COMMIT are counted.
        if (st) writes++;
      }
    });
  }
  for (auto _ : state) {
    auto s = db.store->GetActiveCallSummary(bg());
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  // The thread uses db, stop and writes by reference, so it must have ended before they are
  // destroyed. Destroying a thread that is still joinable would also terminate the program.
  // Without a writer there is nothing to join.
  stop = true;
  if (writer.joinable()) writer.join();
  // Read after the join, so the total is final. A count near zero would mean the reads had hardly
  // any writing beside them.
  if (withWriter) state.counters["writer_tx"] = static_cast<double>(writes.load());
}

void BM_GetActiveCallIdle(benchmark::State& state) { activeCallReads(state, false); }
// Real time includes waiting for a lock, which CPU time would miss. It also adds "/real_time" to
// the name that main looks up.
BENCHMARK(BM_GetActiveCallIdle)->UseRealTime();
void BM_GetActiveCallWhileWorkerWrites(benchmark::State& state) { activeCallReads(state, true); }
BENCHMARK(BM_GetActiveCallWhileWorkerWrites)->UseRealTime();

// The screens' read of the live transcript through the read-only store, with and
// without another connection holding the write lock the whole time.
void liveTranscriptReads(benchmark::State& state, bool lockHeld) {
  LiveCall db;
  db.fillThreeHours();
  auto reader = storage::OpenReadOnlySQLite(db.store->path());
  check(reader ? core::ok() : core::Status(core::fail(reader.error())));
  // With a timeout of 0 this connection does not wait for a lock: if it could not get one at once,
  // the check below would fail instead of delaying the run.
  auto worker = storage::openConfiguredConn(db.store->path(), 0);
  check(worker ? core::ok() : core::Status(core::fail(worker.error())));
  // The transaction stays open across the whole loop, so the write lock is held during each timed
  // read. Its UPDATE is never committed.
  if (lockHeld) check((*worker)->execScript("BEGIN IMMEDIATE; UPDATE calls SET fast_forward_count = 1;"));
  for (auto _ : state) {
    auto lines = (*reader)->CallTranscriptLines(bg(), db.call);
    if (!lines) state.SkipWithError(lines.error().message().c_str());
    benchmark::DoNotOptimize(lines);
  }
  // Ends the transaction and releases the lock before the connections and the store are closed;
  // the UPDATE is undone.
  if (lockHeld) check((*worker)->execScript("ROLLBACK"));
  (*reader)->Close();
}

void BM_LiveTranscriptReadIdle(benchmark::State& state) { liveTranscriptReads(state, false); }
BENCHMARK(BM_LiveTranscriptReadIdle)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_LiveTranscriptReadWhileLockHeld(benchmark::State& state) { liveTranscriptReads(state, true); }
BENCHMARK(BM_LiveTranscriptReadWhileLockHeld)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runBenchmarks(argc, argv, [](benchsupport::RatioReporter& reporter) {
    fmt::print("\nratios against the baselines of this run:\n");
    // The measured operation comes first and its baseline second. These names have no suffix,
    // because neither benchmark sets an iteration count or real time.
    reporter.printRatio("insert a batch / plain INSERT", "BM_InsertBatchWithSpeaker", "BM_PlainInsert");
    reporter.printRatio("render 3-hour transcript (2,000 batches) / plain SELECT", "BM_RenderThreeHourTranscript",
                        "BM_PlainSelectThreeHours");
    // Benchmarks registered with UseRealTime are listed under names ending in "/real_time", so the
    // suffix is needed to find them.
    reporter.printRatio("GetActiveCall with a writing worker / idle", "BM_GetActiveCallWhileWorkerWrites/real_time",
                        "BM_GetActiveCallIdle/real_time");
    reporter.printRatio("live transcript read (read-only store) with the write lock held / idle",
                        "BM_LiveTranscriptReadWhileLockHeld/real_time", "BM_LiveTranscriptReadIdle/real_time");
  });
}
