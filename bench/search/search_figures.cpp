// Search across interviews at the size of a research practice: 1,000 one-hour
// interviews of 700 turns each. Prints the 50th and 95th percentile latency of
// one-word, two-word, phrase and hostile searches (64 KB of one word, thousands of
// words, a phrase of thousands of words), and the cost of storing a line with its
// search indexes beside storing it without them, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "storage/search_connection.hpp"
#include "storage/store.hpp"

namespace {

using benchsupport::bg;
using benchsupport::check;

constexpr int kInterviews = 1000;
constexpr int kTurnsPerInterview = 700;
constexpr int kWordsPerTurnMin = 4, kWordsPerTurnMax = 24;

// Words in the frequency order of speech: a few very common ones, then a long
// tail of made-up but pronounceable words, drawn with a Zipf distribution.
class Vocabulary {
 public:
  Vocabulary() {
    for (auto w : {"the", "i", "and", "to", "a", "it", "you", "that", "of", "we", "so", "is", "in", "like", "was",
                   "just", "but", "they", "for", "on", "have", "what", "do", "this", "yeah", "with", "not", "be",
                   "my", "can", "pay", "price", "card", "month", "checkout", "invoice", "team", "report", "use"})
      words_.push_back(w);
    const char* syllables[] = {"ba", "ke", "mi", "lo", "ru", "sa", "te", "vi", "no", "pu",
                               "da", "fe", "gi", "ho", "ju", "ra", "se", "ti", "mo", "nu"};
    for (auto a : syllables)
      for (auto b : syllables)
        for (auto c : syllables) words_.push_back(std::string(a) + b + c);
    double sum = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) cdf_.push_back(sum += 1.0 / std::pow(double(i + 1), 1.05));
    for (auto& v : cdf_) v /= sum;
  }
  const std::string& draw(std::mt19937& rng) const {
    auto u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto i = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min<std::size_t>(i, words_.size() - 1)];
  }
  const std::string& at(std::size_t rank) const { return words_[rank]; }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

std::string sentence(const Vocabulary& v, std::mt19937& rng) {
  int n = std::uniform_int_distribution<int>(kWordsPerTurnMin, kWordsPerTurnMax)(rng);
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + v.draw(rng);
  return out;
}

std::string tempDir() {
  char tmpl[] = "/tmp/velmora-bench-XXXXXX";
  return mkdtemp(tmpl);
}

// The practice's database, built once per run through the store's own schema (so
// every line goes through the index as the app stores it).
struct Practice {
  std::string dir = tempDir();
  storage::StorePtr store;
  std::unique_ptr<storage::SearchConnection> search;
  Vocabulary words;
  double buildSeconds = 0;

  Practice() {
    auto started = std::chrono::steady_clock::now();
    store = *storage::OpenSQLite(dir + "/practice.sqlite");
    std::mt19937 rng(7);
    check(store->withConn(bg(), [&](storage::sqlite::Conn& c) -> core::Status {
      TRY(c.exec("BEGIN"));
      for (int p = 1; p <= 50; ++p) TRY(c.exec("INSERT INTO research_batches (name) VALUES (?)", fmt::format("Study {}", p)));
      for (int call = 1; call <= kInterviews; ++call) {
        TRY(c.exec("INSERT INTO calls (research_batch_id, name, status, started_at) VALUES (?, ?, 'ended', ?)",
                   1 + call % 50, fmt::format("Interview {}", call), "2026-01-01T09:00:00.000Z"));
        for (int t = 0; t < kTurnsPerInterview; ++t) {
          int secs = t * 3600 / kTurnsPerInterview;
          TRY(c.exec("INSERT INTO batches (id, text, call_id, created_at, speaker_id) VALUES (?, ?, ?, ?, ?)",
                     fmt::format("b_{:016x}", int64_t(call) * kTurnsPerInterview + t), sentence(words, rng), call,
                     fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", 9 + secs / 3600, secs / 60 % 60, secs % 60),
                     t % 2 ? "A" : "B"));
        }
      }
      TRY(c.exec("COMMIT"));
      return core::ok();
    }));
    buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    search = std::make_unique<storage::SearchConnection>(store->path());
  }
  ~Practice() {
    search.reset();
    store->Close();
    std::filesystem::remove_all(dir);
  }
};

double builtInSeconds = 0;  // 0 until a search benchmark built the practice

Practice& practice() {
  static Practice p;
  builtInSeconds = p.buildSeconds;
  return p;
}

// Queries over words of every frequency, from the most common topical ones to the tail.
std::vector<std::string> queries(const std::string& kind) {
  const auto& v = practice().words;
  std::vector<std::size_t> ranks = {30, 31, 33, 36, 40, 60, 100, 200, 400, 700, 1000, 2000, 4000, 7000};
  std::vector<std::string> out;
  if (kind == "hostile") {
    std::string repeated, many, phrase = "\"";
    while (repeated.size() < 65000) repeated += v.at(30) + " ";
    for (std::size_t i = 0; i < 4000; ++i) many += v.at(30 + i) + " ";
    while (phrase.size() < 65000) phrase += v.at(31) + " ";
    return {repeated, many, phrase + "\""};
  }
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    auto a = v.at(ranks[i]), b = v.at(ranks[(i + 3) % ranks.size()]);
    if (kind == "one_word") out.push_back(a);
    else if (kind == "two_words") out.push_back(a + " " + b);
    else out.push_back("\"" + v.at(ranks[i] % 30) + " " + a + "\"");  // a common word then a topical one
  }
  return out;
}

void searchLatency(benchmark::State& state, const std::string& kind) {
  auto& p = practice();
  auto qs = queries(kind);
  std::vector<double> ms;
  std::size_t next = 0, hits = 0;
  for (auto _ : state) {
    auto& q = qs[next++ % qs.size()];
    auto t0 = std::chrono::steady_clock::now();
    auto r = p.search->search(bg(), q, 20);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
    else hits += r->size();
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double q) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["hits_per_query"] = ms.empty() ? 0 : double(hits) / double(ms.size());
}

void BM_SearchOneWord(benchmark::State& state) { searchLatency(state, "one_word"); }
BENCHMARK(BM_SearchOneWord)->Unit(benchmark::kMillisecond)->Iterations(280);
void BM_SearchTwoWords(benchmark::State& state) { searchLatency(state, "two_words"); }
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond)->Iterations(280);
void BM_SearchPhrase(benchmark::State& state) { searchLatency(state, "phrase"); }
BENCHMARK(BM_SearchPhrase)->Unit(benchmark::kMillisecond)->Iterations(280);
void BM_SearchHostile(benchmark::State& state) { searchLatency(state, "hostile"); }
BENCHMARK(BM_SearchHostile)->Unit(benchmark::kMillisecond)->Iterations(30);

// Storing a line as the live session does (its own transaction), in an interview
// that already has lines, with and without the search index kept current.
void storeLines(benchmark::State& state, bool indexed) {
  auto dir = tempDir();
  auto store = *storage::OpenSQLite(dir + "/live.sqlite");
  check(store->withConn(bg(), [&](storage::sqlite::Conn& c) -> core::Status {
    TRY(c.exec("INSERT INTO research_batches (name) VALUES ('Bench')"));
    if (!indexed) TRY(c.execScript("DROP TRIGGER transcript_search_insert; DROP TRIGGER transcript_symbol_search_insert;"));
    return core::ok();
  }));
  if (auto call = store->StartCall(bg(), 1, "en"); !call) check(core::fail(call.error()));
  std::mt19937 rng(11);
  Vocabulary v;
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(sentence(v, rng));
  auto meta = storage::batchSpeakerMetaFromEvent("A");
  int64_t n = 0;
  for (auto _ : state) {
    auto id = store->InsertTranscriptLine(bg(), texts[n % texts.size()], meta, n * 5000);
    if (!id) state.SkipWithError(id.error().message().c_str());
    ++n;
  }
  store->Close();
  std::filesystem::remove_all(dir);
}

void BM_StoreLineWithoutSearchIndex(benchmark::State& state) { storeLines(state, false); }
BENCHMARK(BM_StoreLineWithoutSearchIndex)->Unit(benchmark::kMicrosecond);
void BM_StoreLineIndexed(benchmark::State& state) { storeLines(state, true); }
BENCHMARK(BM_StoreLineIndexed)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runBenchmarks(argc, argv, [](benchsupport::RatioReporter& reporter) {
    fmt::print("\nratios against the baselines of this run:\n");
    reporter.printRatio("store a line with its search indexes / without", "BM_StoreLineIndexed",
                        "BM_StoreLineWithoutSearchIndex");
    reporter.printRatio("hostile search / one-word search", "BM_SearchHostile/iterations:30",
                        "BM_SearchOneWord/iterations:280");
    if (builtInSeconds > 0)
      fmt::print("practice of {} interviews x {} turns stored and indexed in {:.1f} s\n", kInterviews,
                 kTurnsPerInterview, builtInSeconds);
  });
}
