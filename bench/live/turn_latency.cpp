// Latency the app adds to a committed turn: from the proxy sending it to its
// "transcript:committed" event, whose row is stored before the event leaves,
// beside the same path with the store taken out of the session.
#include <algorithm>
#include <cstdio>
#include <map>

#include "app_test_access.hpp"
#include "live_rig.hpp"

namespace livebench {

namespace {

using namespace std::chrono_literals;

// Also the pace asked of the proxy: the value goes out as interval_ms and is repeated in the
// printed heading.
constexpr int kIntervalMs = 20;  // far denser than speech, still no queue behind a normal insert
// Their latencies are thrown away, but their rows are stored and count in the check at the end of
// the run.
constexpr int kWarmUpTurns = 20;
constexpr double kTargetP95Ms = 20;
// Must match the start of the texts the proxy sends in a burst. It separates burst turns from the
// speech playing in the same session, both among the events and in the stored transcript.
constexpr std::string_view kBurstPrefix = "Burst turn ";

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// Needs at least one value. The rank is rounded to the nearest index: with 20 values p95 gives
// 0.95 * 19 + 0.5 = 18.55, so index 18, the second largest.
Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  return {rank(0.50), rank(0.95), rank(0.99), ms.back()};
}

bool isBurstTurn(const TimedShell::Event& e) {
  return e.name == "transcript:committed" && e.payload["text"].get<std::string>().starts_with(kBurstPrefix);
}

// Has the proxy send `turns` turns and returns each one's latency in milliseconds.
std::vector<double> burst(LiveRig& rig, int turns) {
  // Taken before the request, so a turn that arrives before the admin call returns is still
  // counted, and turns of earlier bursts are not.
  std::size_t from = rig.shell().size();
  auto answer = rig.cloud().admin("POST", "/__admin/stt/burst",
                                  core::Json{{"count", turns}, {"interval_ms", kIntervalMs}}.dump());
  if (answer["affected"] != 1) fail("the burst went to " + answer["affected"].dump() + " sockets, not one");
  bool arrived = rig.shell().waitUntil(
      [&](const std::vector<TimedShell::Event>& events) {
        return std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), isBurstTurn) >= turns;
      },
      30s);
  if (!arrived) fail("not every burst turn reached the interface");

  std::map<std::string, double> arrivedAt;
  // Ordinary speech turns land in the map too, but only burst texts are looked up. emplace keeps
  // the first arrival if a text comes twice.
  for (auto& e : rig.shell().named("transcript:committed", from))
    arrivedAt.emplace(e.payload["text"].get<std::string>(), Seconds(e.wall.time_since_epoch()).count());
  std::vector<double> ms;
  // sent_at is in seconds since the epoch, so it is compared with the event's wall time; the
  // steady time has no common origin with it. at() throws if a sent turn has no event.
  for (auto& t : answer["turns"]) ms.push_back((arrivedAt.at(t["text"].get<std::string>()) - t["sent_at"].get<double>()) * 1000);
  return ms;
}

void row(const char* name, const Percentiles& p, double baselineP95) {
  std::printf("%-40s %8.2f %8.2f %8.2f %8.2f %10.2f\n", name, p.p50, p.p95, p.p99, p.max, p.p95 / baselineP95);
}

}  // namespace

void turnLatency(LiveRig& rig, int turns) {
  rig.start(true);
  int64_t callID = rig.activeCallID();
  (void)burst(rig, kWarmUpTurns);

  // The baseline burst runs while the writer is out of the app. It has to go back before the
  // second burst, which measures the full path.
  auto writer = app::AppTestAccess::takeLineWriter(rig.app());
  auto baseline = percentiles(burst(rig, turns));
  app::AppTestAccess::giveBackLineWriter(rig.app(), std::move(writer));
  auto product = percentiles(burst(rig, turns));

  rig.stop();
  auto transcript = rig.finalTranscript(callID);
  // Only the warm-up and the second burst ran with the writer in place, so 200 turns per path must
  // leave 20 + 200 = 220 burst turns in the transcript.
  long storedBurst = 0;
  for (auto at = transcript.find(kBurstPrefix); at != std::string::npos; at = transcript.find(kBurstPrefix, at + 1))
    ++storedBurst;
  if (storedBurst != kWarmUpTurns + turns)
    fail("stored " + std::to_string(storedBurst) + " burst turns, expected " + std::to_string(kWarmUpTurns + turns));

  std::printf("turn latency: proxy sends a committed turn -> \"transcript:committed\" with its line handed to the store writer\n");
  std::printf("(%d turns per path, one every %d ms, during a live session with speech playing)\n", turns, kIntervalMs);
  std::printf("%-40s %8s %8s %8s %8s %10s\n", "path", "p50 ms", "p95 ms", "p99 ms", "max ms", "p95 ratio");
  row("without the store writer (baseline)", baseline, baseline.p95);
  row("with the store writer", product, baseline.p95);
  std::printf("the store writer adds %.2f ms at p50, %.2f ms at p95; every turn's row was stored\n",
              product.p50 - baseline.p50, product.p95 - baseline.p95);
  std::printf("target p95 <= %.0f ms: %s\n\n", kTargetP95Ms, product.p95 <= kTargetP95Ms ? "met" : "MISSED");
}

}  // namespace livebench
