// The steady state of the 30-second pull loop: a full snapshot of 10,000
// interviews and 200 folders (100 pages of 100) applied to a store that
// already mirrors it. Beside it, plain INSERTs of the same rows per page into
// an empty database (the baseline), and the decoding of the pages' JSON. The
// figures after the table: store time per pull, its ratio to the baseline, and
// the loop's share of one core at its period.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "livesync/convert.hpp"
#include "bench_support.hpp"
#include "storage/store.hpp"
#include "velmora/records.hpp"

namespace {

// The interview count must be a multiple of the page size, because the page builder fills each
// page completely. Here 10,000 / 100 gives 100 pages, and each folder gets 10,000 / 200 = 50
// interviews.
constexpr int kFolders = 200, kInterviews = 10000, kPageSize = 100;
// Used only to turn the CPU time of one pull into a share of a core; nothing here waits for it.
constexpr double kLoopPeriodSeconds = 30;

using benchsupport::bg;
using benchsupport::check;

// The snapshot pages as the service sends them: every page carries all folders and packs.
const std::vector<std::string>& pagesJSON() {
  // Built on the first call and kept for the whole run, so later calls return the same texts
  // without generating them again.
  static const std::vector<std::string> pages = [] {
    core::Json folders = core::Json::array(), packs = core::Json::array();
    // Folders and packs are built once, before the pages, and copied into each page. Ids are
    // zero-padded hex: folder 10 is fld_000000000000000a.
    for (int f = 0; f < kFolders; f++) {
      auto id = fmt::format("fld_{:016x}", f);
      folders.push_back({{"id", id}, {"name", fmt::format("Project {}", f)}, {"description", nullptr},
                         {"created_at", "2024-03-01T10:00:00.000Z"}, {"updated_at", "2024-03-02T10:00:00.000Z"}});
      packs.push_back({{"folder_id", id}, {"version", 3},
                       {"questions", {{{"id", "q1"}, {"text", "How do you pay your suppliers today?"}},
                                      {{"id", "q2"}, {"text", "What went wrong the last time?"}}}}});
    }
    std::vector<std::string> out;
    for (int offset = 0; offset < kInterviews; offset += kPageSize) {
      core::Json interviews = core::Json::array();
      for (int i = offset; i < offset + kPageSize; i++) {
        // Folders are assigned in rotation, so one page touches 100 different folders: interview
        // 250 goes to folder 250 % 200 = 50, written as hex 32 in the id. The live source id puts
        // the index into the last twelve digits of a UUID-shaped string, which keeps it unique per
        // interview.
        interviews.push_back({{"id", fmt::format("int_{:016x}", i)}, {"title", fmt::format("Interview {}", i)},
                              {"status", "ready"}, {"folder_id", fmt::format("fld_{:016x}", i % kFolders)},
                              {"live_source_id", fmt::format("00000000-0000-4000-8000-{:012x}", i)},
                              {"source_type", "live_desktop"}, {"created_at", "2024-03-01T10:00:00.000Z"},
                              {"updated_at", "2024-03-01T11:00:00.000Z"},
                              {"web_url", fmt::format("https://web.example/research/interview/int_{:016x}", i)}});
      }
      // has_more turns false on the last page only: 9,800 + 100 is below 10,000, while 9,900 + 100
      // is not.
      out.push_back(core::Json{{"active_folders", folders}, {"deleted_folders", core::Json::array()},
                               {"interviews", interviews}, {"total_interviews", kInterviews},
                               {"limit", kPageSize}, {"offset", offset},
                               {"has_more", offset + kPageSize < kInterviews}, {"question_packs", packs}}
                        .dump());
    }
    return out;
  }();
  return pages;
}

// Parses each page and converts it to the form the store takes. The pages must go in order,
// because the conversion of later ones is given the folder ids of the first.
std::vector<storage::LiveSyncPage> decodePages() {
  std::vector<storage::LiveSyncPage> pages;
  std::vector<std::string> seen;
  for (auto& text : pagesJSON()) {
    auto snap = core::Json::parse(text).get<velmora::LiveSyncSnapshot>();
    pages.push_back(livesync::pageFromSnapshot(snap, seen));
    // Empty only after the first page, so the list is filled once with its 200 ids. That is enough
    // because the generated pages all carry the same folders.
    if (seen.empty())
      for (auto& f : snap.ActiveFolders) seen.push_back(f.ID);
  }
  return pages;
}

// A database in a new directory of its own, removed with everything in it when the object goes out
// of scope.
struct TempDB {
  std::string dir;
  storage::StorePtr store;
  TempDB() {
    // mkdtemp writes the unique suffix into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = *storage::OpenSQLite(dir + "/bench.sqlite");
  }
  ~TempDB() {
    // The store is closed first, so its files are no longer open when the directory is deleted.
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_DecodeFullPull(benchmark::State& state) {
  // Generates the texts before the timed loop; otherwise the first iteration would include
  // building them.
  pagesJSON();
  for (auto _ : state) benchmark::DoNotOptimize(decodePages());
}
// The fixed count becomes part of the reported name as "/iterations:3". The lookups in main use
// that full name, so both have to change together.
BENCHMARK(BM_DecodeFullPull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyFullPullSteadyState(benchmark::State& state) {
  // Decoded outside the loop, so the figure holds store time alone. main adds the decoding back
  // for the CPU share.
  auto pages = decodePages();
  TempDB db;
  for (auto& p : pages) check(db.store->ApplyLiveSyncPage(bg(), p));  // the first pull mirrors everything
  for (auto _ : state)
    for (auto& p : pages) check(db.store->ApplyLiveSyncPage(bg(), p));
}
BENCHMARK(BM_ApplyFullPullSteadyState)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows per page written with plain INSERTs, one transaction per page.
void BM_PlainInsertSameRows(benchmark::State& state) {
  auto pages = decodePages();
  for (auto _ : state) {
    // Each iteration gets an empty database, so the inserts never meet rows of an earlier one.
    // Opening it is kept out of the time.
    state.PauseTiming();
    TempDB db;
    state.ResumeTiming();
    for (auto& p : pages) {
      // TRY leaves the lambda at the first failing statement, and check then sees the status that
      // inTx returns.
      check(db.store->inTx(bg(), "begin", "commit", [&](storage::sqlite::Conn& c) -> core::Status {
        for (auto& f : p.ActiveFolders)
          TRY(c.exec("INSERT INTO research_batches (name, core_description, core_created_at, core_updated_at, "
                     "sync_state, question_pack_json, question_pack_version) VALUES (?, ?, ?, ?, 'synced', ?, ?)",
                     f.Name, f.Description, f.CreatedAt, f.UpdatedAt, "[]", 3));
        for (auto& in : p.Interviews)
          TRY(c.exec("INSERT INTO calls (name, status, recording_only, live_source_id, core_interview_id, "
                     "core_web_url, sync_state, started_at, ended_at) VALUES (?, 'ended', 1, ?, ?, ?, 'synced', ?, ?)",
                     in.Title, in.LiveSourceID, in.ID, in.WebURL, in.CreatedAt, in.UpdatedAt));
        return core::ok();
      }));
    }
  }
}
BENCHMARK(BM_PlainInsertSameRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runBenchmarks(argc, argv, [](benchsupport::RatioReporter& reporter) {
    // All three benchmarks report in milliseconds, so these values can be divided and added
    // without conversion.
    auto& t = reporter.perIteration;
    auto& cpu = reporter.cpuPerIteration;
    auto apply = t.find("BM_ApplyFullPullSteadyState/iterations:3");
    auto plain = t.find("BM_PlainInsertSameRows/iterations:3");
    // A run filtered to some of the benchmarks lacks names here and prints no figures. The CPU
    // entry for the apply step needs no test of its own, since the reporter fills both maps
    // together.
    if (apply != t.end() && plain != t.end() && cpu.contains("BM_DecodeFullPull/iterations:3")) {
      // CPU time rather than real time, because waiting for the disk does not occupy the core.
      auto loopCPU = cpu["BM_DecodeFullPull/iterations:3"] + cpu["BM_ApplyFullPullSteadyState/iterations:3"];
      fmt::print("\nfull pull of {} interviews and {} folders ({} pages):\n", kInterviews, kFolders,
                 kInterviews / kPageSize);
      fmt::print("  store time per pull                      {:8.0f} ms   (goal: at most 3000 ms)\n", apply->second);
      fmt::print("  ratio to plain INSERTs of the same rows  {:8.2f}x\n", apply->second / plain->second);
      // The period is converted to milliseconds first: 600 ms of CPU per pull would be 600 /
      // 30,000 * 100 = 2 %, and the 5 % goal stands for 1,500 ms.
      fmt::print("  loop CPU at a {:.0f} s period (decode + apply, CPU time) {:6.2f} % of one core   (goal: at most 5 %)\n",
                 kLoopPeriodSeconds, loopCPU / (kLoopPeriodSeconds * 1000) * 100);
    }
  });
}
