/*
 * Runs the whole application against a local cloud inside a temporary directory, so a benchmark
 * can start and stop sessions through the same bindings by name. Events the application emits land
 * in a shell that stamps and stores them under a lock, where waiting and searching callers read
 * them. Audio progress comes from two sides: what the application has recorded and what the cloud
 * reports as received. A step that fails ends the process.
 */
#include "live_rig.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "logging/logger.hpp"
#include "storage/store.hpp"
#include "velmora/token_store.hpp"

namespace livebench {

namespace {

using namespace std::chrono_literals;

// Lines longer than the auto-tuner's short-line limits, so the speech played
// during a run never looks like a pattern worth a reconnect.
constexpr const char* kScript =
    "A: Thanks for joining today, we will talk about how your team plans its week.\n"
    "B: Happy to be here, planning is the part of my job I think about most often.\n";

}  // namespace

// std::exit does not unwind the stack, so destructors of local objects in the callers do not run.
void fail(const std::string& what) {
  std::fprintf(stderr, "live bench failed: %s\n", what.c_str());
  std::exit(1);
}

void TimedShell::emit(std::string_view event, const core::Json& payload) {
  auto wall = std::chrono::system_clock::now();
  // The steady clock reading is the one to subtract from other Clock times; wall time can jump
  // when the system clock is set.
  auto at = Clock::now();
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload, wall, at});
  }
  cv_.notify_all();
}

std::size_t TimedShell::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

// Returns copies, so the caller can read them after the lock is released while new events arrive.
// Taking size() earlier and passing it as from limits the search to events since then.
std::vector<TimedShell::Event> TimedShell::named(std::string_view name, std::size_t from) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (std::size_t i = from; i < events_.size(); ++i)
    if (events_[i].name == name) out.push_back(events_[i]);
  return out;
}

// pred runs with mu_ held: it must read the vector it is given and not call size() or named(),
// which lock mu_ too. It is checked before the first wait, so an event already stored is enough.
bool TimedShell::waitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

LiveRig::LiveRig() : bindings_(app::makeBindings(app_)) {
  // The environment is filled in before logging and the application start, so that both come up
  // with these paths, all under the temporary directory.
  env_.set("DB_PATH", tmp_.file("velmora.sqlite"));
  env_.set("RECORDINGS_DIR", tmp_.file("recordings"));
  env_.set("LOG_DIR", tmp_.file("logs"));
  env_.set("AUDIO_SOURCE", "@DEFAULT_SYSTEM@");
  env_.set("MIC_SOURCE", "velmora_mic.monitor");
  env_.set("MIC_GAIN", "1");
  env_.set("XDG_CONFIG_HOME", tmp_.path());
  env_.set("VELMORA_LOCAL_HOST", cloud_.localHostSpec());
  // The product logs to its run file; so does the benchmark, at the same cost.
  if (auto log = logging::InitFromEnv(); !log) fail("log init: " + log.error().message());

  cloud_.admin("POST", "/__admin/stt/config", core::Json{{"script", kScript}}.dump());
  auto issued = cloud_.issueTokens();
  // The file name carries both ports of the local cloud, and the token is on disk before startup
  // runs.
  std::string tokenPath = tmp_.path() + "/Velmorik/velmora-token-local-" + std::to_string(cloud_.apiPort()) + "-" +
                          std::to_string(cloud_.webPort()) + ".json";
  if (!velmora::saveToken(tokenPath, {issued["access_token"], issued["refresh_token"],
                                      std::chrono::system_clock::now() + 24h}))
    fail("cannot save the account token");
  app_.startup(&shell_);
  project_ = call("CreateResearchBatch", core::Json::array({"Benchmark interviews"}))["id"].get<int64_t>();
}

LiveRig::~LiveRig() {
  // Logging closes last, so that whatever shutdown logs still has an open log.
  app_.shutdown();
  (void)logging::Close();
}

core::Json LiveRig::call(const std::string& op, core::Json args) {
  auto r = bindings_.call(op, args);
  if (!r.ok()) fail(op + ": " + r.error);
  return core::Json::parse(r.json);
}

void LiveRig::start(bool transcribe) {
  // Taken before the session starts: a "Streaming" status from an earlier session is not mistaken
  // for this one's, and one emitted during the call is not missed.
  std::size_t from = shell_.size();
  if (transcribe)
    call("StartSession", core::Json::array({project_, true, "en"}));
  else
    call("StartRecording", core::Json::array({project_, true}));
  if (transcribe && !shell_.waitUntil(
                        [&](const std::vector<TimedShell::Event>& events) {
                          for (std::size_t i = from; i < events.size(); ++i)
                            if (events[i].name == "capture:status" && events[i].payload["sttStatus"] == "Streaming")
                              return true;
                          return false;
                        },
                        30s))
    fail("the speech-to-text stream never became ready");
  // Return only once audio is really being recorded, so that a caller's timing does not begin
  // during device start-up.
  auto until = Clock::now() + 20s;
  while (recordedSeconds() <= 0) {
    if (Clock::now() > until) fail("no audio was recorded: is the PulseAudio server reachable?");
    std::this_thread::sleep_for(20ms);
  }
}

void LiveRig::stop() { call("StopSession"); }

// Gives 0 when the answer has no callId field.
int64_t LiveRig::activeCallID() { return call("GetActiveCall").value("callId", int64_t{0}); }

std::string LiveRig::finalTranscript(int64_t callID) {
  auto store = storage::OpenExistingSQLite(tmp_.file("velmora.sqlite"));
  if (!store) fail("open the database: " + store.error().message());
  auto call = (*store)->GetCall(core::Context(), callID);
  (*store)->Close();
  if (!call) fail("read the call: " + call.error().message());
  return call->Transcript;
}

double LiveRig::recordedSeconds() { return app::AppTestAccess::recordedSeconds(app_); }

// Adds up the bytes of all leases. At 16 kHz, 16-bit mono a second is 32000 bytes, so leases of
// 64000 and 32000 bytes give 3.0 s.
double LiveRig::receivedSeconds() {
  int64_t bytes = 0;
  auto perLease = cloud_.admin("GET", "/__admin/stt/received");
  for (auto& [lease, totals] : perLease.items())
    bytes += totals["audio_bytes"].get<int64_t>();
  return static_cast<double>(bytes) / 32000.0;
}

}  // namespace livebench
