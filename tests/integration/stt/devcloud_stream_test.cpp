// The streaming client against the dev cloud's speech-to-text proxy, reached as
// a live session does: a lease gives the address, the account token the credential.
// Speech comes from espeak-ng, so turn detection runs on real audio.
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "devcloud_fixture.hpp"
#include "stt/assemblyai_client.hpp"
#include "temp_dir.hpp"
#include "velmora/client.hpp"
#include "velmora/token_store.hpp"

namespace {

using namespace std::chrono_literals;
using stt::TranscriptEvent;
using testing::ElementsAre;

constexpr const char* kScript = "A: Thanks for joining.\nB: Happy to be here.\nA: Tell me about your week.\n";

// The PCM samples of a 16 kHz mono 16-bit WAV file written by sox.
std::string pcmOf(const std::string& wav) {
  auto pos = wav.find("data");
  if (pos == std::string::npos || pos + 8 > wav.size()) return {};
  return wav.substr(pos + 8);
}

// Speech for `lines`, each followed by a second of silence, as 16 kHz PCM.
std::string speech(const testsupport::TempDir& tmp, const std::vector<std::string>& lines) {
  core::Context ctx;
  std::vector<std::string> concat{"sox"};
  std::string silence = tmp.file("silence.wav");
  EXPECT_TRUE(core::runCapture(ctx, {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", "1.0"}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string file = tmp.file("line" + std::to_string(i) + ".wav");
    EXPECT_TRUE(core::runCapture(ctx, {"espeak-ng", "-w", file, lines[i]}));
    concat.push_back(file);
    concat.push_back(silence);
  }
  std::string out = tmp.file("speech.wav");
  for (std::string arg : {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"}) concat.push_back(arg);
  concat.push_back(out);
  EXPECT_TRUE(core::runCapture(ctx, concat));
  return pcmOf(core::readFile(out).value_or(""));
}

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TranscriptEvent> all;

  stt::EventHandler handler() {
    return [this](const TranscriptEvent& ev) {
      std::lock_guard lock(mu);
      all.push_back(ev);
      cv.notify_all();
    };
  }
  std::size_t count(const std::string& kind) {
    return std::count_if(all.begin(), all.end(), [&](const TranscriptEvent& e) { return e.Kind == kind; });
  }
  bool waitFor(const std::string& kind, std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 15s, [&] { return count(kind) >= n; });
  }
  std::vector<std::pair<std::string, std::string>> committed() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : all)
      if (e.Kind == "committed") out.emplace_back(e.Speaker, e.Text);
    return out;
  }
};

class DevCloudStreamTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cloud_) cloud_ = new testsupport::DevCloud();
  }

  void SetUp() override {
    cloud_->reset();
    cloud_->admin("POST", "/__admin/stt/config", nlohmann::json{{"script", kScript}, {"ping_interval", 0.2}}.dump());
    auto issued = cloud_->issueTokens();
    std::string tokenPath = tmp_.file("Velmorik/velmora-token-local.json");
    ASSERT_TRUE(velmora::saveToken(tokenPath, velmora::Token{issued["access_token"], issued["refresh_token"],
                                                             std::chrono::system_clock::now() + 1h}));
    auto c = velmora::Client::NewWithOptions(cloud_->apiURL(), cloud_->webURL(), tokenPath, std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    cloudClient_ = *c;
    auto lease = cloudClient_->CreateLiveSession(ctx_, "session-1");
    ASSERT_TRUE(lease) << lease.error().message();
    leaseID_ = lease->ID;
    auto token = cloudClient_->AccessToken(ctx_);
    ASSERT_TRUE(token) << token.error().message();

    client_ = stt::NewAssemblyAIClient("universal-streaming-multilingual", 16000, 2, 0, 0, "en", 0.5);
    client_->ProxyURL = lease->STTWSURL;
    client_->ProxyAuth = "Bearer " + *token;
    // Audio leaves as fast as the socket takes it; the proxy's turns follow audio time.
    client_->clock = &clock_;
  }

  void feed(const std::string& pcm) {
    for (std::size_t off = 0; off < pcm.size(); off += 3200) {
      std::string part = pcm.substr(off, 3200);
      ASSERT_TRUE(audio_.push(ctx_, stt::AudioChunk(part.begin(), part.end())));
    }
  }

  core::Json sessions() { return cloud_->admin("GET", "/__admin/stt/sessions"); }

  static inline testsupport::DevCloud* cloud_ = nullptr;
  testsupport::TempDir tmp_;
  core::Context ctx_;
  core::FakeClock clock_;
  std::shared_ptr<velmora::Client> cloudClient_;
  std::string leaseID_;
  std::shared_ptr<stt::AssemblyAIClient> client_;
  stt::AudioQueue audio_{4096};
  Events events_;
};

TEST_F(DevCloudStreamTest, SpeechBecomesPartialAndCommittedTurnsOfTheScript) {
  std::string pcm = speech(tmp_, {"Thanks for joining.", "Happy to be here."});
  ASSERT_GT(pcm.size(), 16000u * 2 * 3);
  feed(pcm);

  core::Status result;
  std::thread streamer([&] { result = client_->Stream(ctx_, audio_, events_.handler()); });
  bool gotBoth = events_.waitFor("committed", 2);
  // The end of the audio ends the stream with "Terminate".
  audio_.close();
  streamer.join();

  ASSERT_TRUE(gotBoth);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_THAT(events_.committed(), ElementsAre(std::pair<std::string, std::string>{"A", "Thanks for joining."},
                                               std::pair<std::string, std::string>{"B", "Happy to be here."}));
  ASSERT_FALSE(events_.all.empty());
  EXPECT_EQ(events_.all.front().Kind, "ready");
  // Partials precede each committed turn, carry its speaker and grow towards its text.
  std::string speaker;
  int partials = 0;
  for (const auto& e : events_.all) {
    if (e.Kind == "partial") {
      ++partials;
      speaker = e.Speaker;
      EXPECT_THAT(e.Text, testing::AnyOf(testing::StartsWith("thanks"), testing::StartsWith("happy"))) << e.Text;
    } else if (e.Kind == "committed") {
      EXPECT_EQ(speaker, e.Speaker);
    }
  }
  EXPECT_GE(partials, 2);

  auto seen = sessions();
  // The proxy may still be handling the Terminate when the client is done.
  for (int i = 0; i < 100 && seen.size() == 1 && seen[0]["ended"] == ""; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = sessions();
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["ended"], "terminated");
  EXPECT_EQ(seen[0]["audio_bytes"], pcm.size());
  EXPECT_EQ(seen[0]["lease_id"], leaseID_);
  EXPECT_EQ(seen[0]["query"]["sample_rate"], "16000");
  EXPECT_EQ(seen[0]["query"]["speech_model"], "universal-streaming-multilingual");
  EXPECT_EQ(seen[0]["query"]["speaker_labels"], "true");
  EXPECT_EQ(seen[0]["query"]["end_of_turn_confidence_threshold"], "0.5");
}

TEST_F(DevCloudStreamTest, ProxyFaultsReachTheClient) {
  client_->timeouts.read = 600ms;  // the proxy pings every 200 ms
  std::string pcm = speech(tmp_, {"Thanks for joining."});
  feed(pcm);
  auto [ctx, cancel] = core::withCancel(ctx_);
  core::Status result;
  std::thread streamer([&] { result = client_->Stream(ctx, audio_, events_.handler()); });

  // A close with 1011 is recoverable: the client comes back and the script goes on.
  ASSERT_TRUE(events_.waitFor("committed", 1));
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/close", R"({"code": 1011, "reason": "upstream restarted"})")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 2));
  // A dropped socket is recoverable too.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/drop")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 3));
  // A stalled proxy sends no pings: the read deadline expires and the client reconnects.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/stall", R"({"seconds": 1})")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 4));
  feed(speech(tmp_, {"Happy to be here."}));
  ASSERT_TRUE(events_.waitFor("committed", 2));
  EXPECT_EQ(events_.committed().back(), (std::pair<std::string, std::string>{"B", "Happy to be here."}));

  // The service's error message ends the stream with its text.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/error", R"({"message": "insufficient balance"})")["affected"], 1);
  streamer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "AssemblyAI error: insufficient balance");
  cancel();
  auto seen = sessions();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["ended"], "closed 1011");
  EXPECT_EQ(seen[1]["ended"], "dropped");
}

TEST_F(DevCloudStreamTest, ForeignCredentialIsRefused) {
  client_->ProxyAuth = "Bearer not-a-token";
  auto result = client_->Stream(ctx_, audio_, events_.handler());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connect STT proxy: websocket: bad handshake (HTTP 401)");
  EXPECT_TRUE(sessions().empty());
}

}  // namespace
