// Echo reduction on the private PulseAudio daemon: a loopback carries the default
// output into the test microphone, as laptop speakers carry the call into the
// room. The check's microphone meter shows what reaches the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_session_fixture.hpp"

using audiotest::PulseServer;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

class EchoReduction : public audiotest::AudioSessionTest {
 protected:
  void SetUp() override {
    AudioSessionTest::SetUp();
    if (HasFailure() || IsSkipped()) return;
    ASSERT_TRUE(PulseServer::run("pactl load-module module-loopback source=velmora_null.monitor sink=velmora_mic "
                                 "latency_msec=40 > " + tmp_.file("loopback.id")));
    // A call keeps the output running between words; an idle null sink would render in bursts.
    auto quiet = tmp_.file("quiet.wav");
    ASSERT_TRUE(core::runCapture(core::Context(), {"sox", "-q", "-n", "-r", "48000", "-c", "2", quiet, "trim", "0", "60"}));
    keepAlive_.emplace(play(quiet));
  }
  void TearDown() override {
    keepAlive_.reset();  // kills the player
    PulseServer::run("pactl unload-module $(cat " + tmp_.file("loopback.id") + ") 2>/dev/null");
    AudioSessionTest::TearDown();
  }

  std::optional<core::Process> keepAlive_;

  struct Heard {
    // Median level percentages while the call speaks, after the first seconds: a tick
    // or two of a word slipping through while the filter adapts does not decide it.
    double system = 0, mic = 0;
    bool echoHeard = false;
  };

  // A sound check with the setting as given while the respondent speaks from the speakers.
  Heard check(bool reduceEcho, const std::string& speechFile) {
    ordered_json settings{{"audioSource", "@DEFAULT_SYSTEM@"}, {"micSource", "velmora_mic.monitor"},
                          {"sttModel", "universal-streaming-multilingual"}, {"reduceEcho", reduceEcho}};
    call("StartSoundCheck", ordered_json::array({settings}));
    auto from = shell_.eventsNamed("audio:levels").size();
    auto player = play(speechFile);
    EXPECT_TRUE(player.wait());
    auto levels = shell_.eventsNamed("audio:levels");
    auto result = call("StopSoundCheck");
    Heard h{.echoHeard = result["echoHeard"].get<bool>()};
    std::vector<double> system, mic;
    // The second half of the speech: the canceller has had time to converge.
    for (auto i = from + (levels.size() - from) / 2; i < levels.size(); ++i) {
      double s = levels[i].payload["system"].get<double>();
      if (s < 2) continue;  // a pause between words
      system.push_back(s);
      mic.push_back(levels[i].payload["mic"].get<double>());
    }
    auto median = [](std::vector<double>& v) {
      if (v.empty()) return 0.0;
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    h.system = median(system);
    h.mic = median(mic);
    return h;
  }
};

TEST_F(EchoReduction, TheMicrophoneKeepsTheCallOutOnlyWhenReducing) {
  auto file = speech(
      "The onboarding took far too long for our team. We had to call support twice before anything worked, "
      "and then the billing page broke again, so we stopped trusting the numbers for a while.");
  auto off = check(false, file);
  auto on = check(true, file);
  ASSERT_GT(off.system, 5) << "the call was heard";
  ASSERT_GT(on.system, 5);
  EXPECT_TRUE(off.echoHeard) << "the check tells that the microphone hears the speakers";
  EXPECT_TRUE(on.echoHeard);
  EXPECT_GT(off.mic, off.system / 3) << "without reduction the call comes back through the microphone";
  EXPECT_LT(on.mic, off.mic / 3) << "reduced by more than 10 dB (levels are amplitudes)";
}

}  // namespace
