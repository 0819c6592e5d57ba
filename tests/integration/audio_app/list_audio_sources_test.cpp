// The ListAudioSources operation through the bindings table, with and without a
// reachable PulseAudio server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "core/json.hpp"
#include "pulse_server.hpp"
#include "temp_dir.hpp"

// Calls ListAudioSources twice through one bindings table, so the second call must notice a server
// that appeared after the table was made. The first call must succeed with just the two fixed
// entries; the second needs a reachable server and looks for its sources by name.
TEST(ListAudioSourcesOperation, FixedEntriesWithoutAServerThenTheServersSources) {
  app::App a;
  auto b = app::makeBindings(a);
  {
    testsupport::EnvGuard env;
    env.set("PULSE_SERVER", "unix:/nonexistent/velmora/native");
    auto r = b.call("ListAudioSources", core::Json::array());
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.json,
              R"js([{"name":"@DEFAULT_SYSTEM@","description":"System audio (default output)","isMonitor":true},)js"
              R"js({"name":"@DEFAULT_SOURCE@","description":"Default microphone","isMonitor":false}])js");
  }

  auto problem = audiotest::PulseServer::ensure();
  if (!problem.empty()) {
    // The variable counts as soon as it is set, even to an empty value; FAIL returns, so the skip
    // below is not reached.
    if (std::getenv("VELMORA_REQUIRE_PULSE")) FAIL() << "PulseAudio server unreachable: " << problem;
    GTEST_SKIP() << "no PulseAudio server reachable (" << problem << "); run scripts/test or set PULSE_SERVER";
  }
  auto r = b.call("ListAudioSources", core::Json::array());
  // Stops the daemon before the assertions, because a failing ASSERT returns at once and would
  // leave it running.
  audiotest::PulseServer::stop();
  ASSERT_TRUE(r.ok()) << r.error;
  auto list = core::parseJson(r.json).value();
  ASSERT_GE(list.size(), 4u);
  // The output's monitor is call audio; the private server's microphone input is not.
  bool sawMonitor = false, sawMicrophone = false;
  for (auto& o : list) {
    // Stores the flag comparison, so a listed source with the wrong isMonitor still fails.
    if (o["name"] == "velmora_null.monitor") sawMonitor = o["isMonitor"] == true;
    if (o["name"] == "velmora_mic_in") sawMicrophone = o["isMonitor"] == false;
  }
  EXPECT_TRUE(sawMonitor) << r.json;
  EXPECT_TRUE(sawMicrophone) << r.json;
}
