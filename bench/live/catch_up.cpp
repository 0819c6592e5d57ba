// Catch-up after an outage of the speech-to-text proxy: the proxy refuses new
// sockets and drops the open one for the outage, then accepts again; the figure
// is the time from its return until it has received the audio of the outage
// (the catch-up buffer and the queue behind it empty), as a ratio to the outage.
#include <cstdio>
#include <thread>

#include "live_rig.hpp"

namespace livebench {

namespace {

using namespace std::chrono_literals;

constexpr auto kSteady = 3s;
constexpr auto kPoll = 50ms;
// The audio lost with the dropped socket (sent, not yet acknowledged by a ping)
// never arrives: pings come every 200 ms here, and the live edge is reached
// within this much of it.
constexpr double kPingInterval = 0.2;
constexpr double kEdgeSlack = 0.5;
constexpr double kChunksPerSecond = 10;
constexpr double kMessagesPerSecond = 20;  // the client's pace, live or replayed

}  // namespace

void catchUp(LiveRig& rig, double outageSeconds) {
  double receivedBefore = rig.receivedSeconds();
  auto received = [&] { return rig.receivedSeconds() - receivedBefore; };
  auto settings = rig.cloud().admin("GET", "/__admin/stt/config");
  rig.cloud().admin("POST", "/__admin/stt/config", core::Json{{"ping_interval", kPingInterval}}.dump());
  rig.start(true);
  std::this_thread::sleep_for(kSteady);
  double liveLag = rig.recordedSeconds() - received();

  rig.cloud().admin("POST", "/__admin/stt/refuse", R"({"times": 0})");
  if (rig.cloud().admin("POST", "/__admin/stt/drop")["affected"] != 1) fail("no open socket to drop");
  std::size_t from = rig.shell().size();
  std::this_thread::sleep_for(Seconds(outageSeconds));
  double backlogAtReturn = rig.recordedSeconds() - received();
  rig.cloud().admin("POST", "/__admin/stt/accept");
  auto back = Clock::now();
  double receivedAtReturn = received();

  auto deadline = back + Seconds(outageSeconds * 4 + 60);
  while (received() < rig.recordedSeconds() - liveLag - kEdgeSlack) {
    if (Clock::now() > deadline) fail("the backlog was not sent within four times the outage");
    std::this_thread::sleep_for(kPoll);
  }
  auto caughtUp = Clock::now();
  double drained = received() - receivedAtReturn;
  rig.stop();
  rig.cloud().admin("POST", "/__admin/stt/config", core::Json{{"ping_interval", settings["ping_interval"]}}.dump());

  double reconnect = -1;
  for (auto& e : rig.shell().named("capture:status", from))
    if (e.payload["sttStatus"] == "Streaming") {
      reconnect = Seconds(e.at - back).count();
      break;
    }
  double catchUpSeconds = Seconds(caughtUp - back).count();
  double streaming = catchUpSeconds - reconnect;
  // At the client's pace a backlog of B seconds drains in B / (pace - 1) seconds
  // while new audio keeps coming: the floor of the figure.
  double pace = kMessagesPerSecond / kChunksPerSecond;
  double floor = backlogAtReturn / (pace - 1) / outageSeconds;

  std::printf("catch-up after a %.0f s outage of the speech-to-text proxy (refused and dropped)\n", outageSeconds);
  std::printf("%-52s %10.1f s\n", "audio waiting when the proxy came back", backlogAtReturn);
  std::printf("%-52s %10.1f s\n", "reconnected after (retry back-off)", reconnect);
  std::printf("%-52s %10.1f s\n", "backlog sent after", catchUpSeconds);
  std::printf("%-52s %10.2f x real time\n", "proxy received audio while catching up at", drained / streaming);
  std::printf("%-52s %10.2f\n", "catch-up / outage", catchUpSeconds / outageSeconds);
  std::printf("%-52s %10.2f\n", "floor at the client's 20 messages a second (baseline)", floor);
  std::printf("%-52s %10.2f\n\n", "ratio to the floor", catchUpSeconds / outageSeconds / floor);
}

}  // namespace livebench
