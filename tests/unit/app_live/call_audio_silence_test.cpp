// When a silent call is worth a notice: only when the researcher was heard while
// the call was not, for the whole window; it ends at the first sound of the call.
#include <gtest/gtest.h>

#include "app/call_audio_silence.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CallAudioSilence, RaisedAfterTheWindowWithTheResearcherHeardClearedByTheCall) {
  struct Reading {
    core::Duration at;
    double system, mic;
    std::optional<bool> want;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  } cases[] = {
      {"silent call while the researcher speaks",
       {{0s, 2, 60, {}}, {19900ms, 2, 0, {}}, {20s, 2, 0, true}, {30s, 2, 60, {}}, {31s, 9, 0, false}}},
      {"nobody speaks: nothing to tell", {{0s, 0, 0, {}}, {60s, 0, 20, {}}, {61s, 0, 35, {}}}},
      {"the call is heard within the window", {{0s, 2, 60, {}}, {15s, 8, 0, {}}, {25s, 2, 60, {}}, {44s, 2, 0, {}}}},
      {"the researcher speaks late in the silence", {{0s, 2, 0, {}}, {19s, 2, 60, {}}, {20s, 2, 0, true}}},
  };
  for (auto& c : cases) {
    app::CallAudioSilence silence(20s);
    core::WallClock::time_point start{};
    for (auto& r : c.readings)
      EXPECT_EQ(silence.observe(r.system, r.mic, start + std::chrono::duration_cast<core::WallClock::duration>(r.at)),
                r.want)
          << c.name << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count() << " ms";
  }
}

}  // namespace
