// The streaming client against the dev cloud's speech-to-text proxy, reached as
// a live session does: a lease gives the address, the account token the credential.
// Speech comes from espeak-ng, so turn detection runs on real audio.
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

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
#include "fixed_credential.hpp"

namespace {

using namespace std::chrono_literals;
using stt::TranscriptEvent;
using testing::ElementsAre;

// The proxy answers detected speech with these lines in order, taking the letter before the colon
// as the speaker, so expected turns are read from here. The fixture resets the dev cloud, obtains
// a lease and an account token and builds a client. A test then usually pushes PCM into a queue,
// runs the blocking Stream on a second thread and waits on the recorded events before closing the
// queue or cancelling. The proxy's own session records afterwards show what reached it and how
// each socket ended.
constexpr const char* kScript = "A: Thanks for joining.\nB: Happy to be here.\nA: Tell me about your week.\n";

// The PCM samples of a 16 kHz mono 16-bit WAV file written by sox.
std::string pcmOf(const std::string& wav) {
  // The tag is searched for because other chunks may stand before it. The samples begin 8 bytes
  // on, after the 4-byte tag and the 4-byte chunk length; the length is not read, so everything up
  // to the end of the file counts as samples.
  auto pos = wav.find("data");
  if (pos == std::string::npos || pos + 8 > wav.size()) return {};
  return wav.substr(pos + 8);
}

// Speech for `lines`, each followed by a second of silence, as 16 kHz PCM.
std::string speech(const testsupport::TempDir& tmp, const std::vector<std::string>& lines) {
  core::Context ctx;
  std::vector<std::string> concat{"sox"};
  std::string silence = tmp.file("silence.wav");
  // sox concatenates only inputs of equal rate and channel count, so the silence is made at 22050
  // Hz mono to match what espeak-ng writes.
  EXPECT_TRUE(core::runCapture(ctx, {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", silence, "trim", "0", "1.0"}));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string file = tmp.file("line" + std::to_string(i) + ".wav");
    EXPECT_TRUE(core::runCapture(ctx, {"espeak-ng", "-w", file, lines[i]}));
    concat.push_back(file);
    // The same silence file is reused after each line, the last one included, so that the final
    // turn also has a pause to end on.
    concat.push_back(silence);
  }
  std::string out = tmp.file("speech.wav");
  // sox applies format options to the file named after them. Placed behind the inputs and before
  // the output, these resample only the result.
  for (std::string arg : {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"}) concat.push_back(arg);
  concat.push_back(out);
  EXPECT_TRUE(core::runCapture(ctx, concat));
  // If a tool failed, the result is an empty string and the test goes on with a recorded failure,
  // so callers that need audio check its size.
  return pcmOf(core::readFile(out).value_or(""));
}

// Collects events on the streaming thread while the test thread waits for them. mu guards the
// vector; reading it directly is left to the time after Stream has returned.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TranscriptEvent> all;

  // The returned closure points at this object, so an Events must outlive the Stream call it was
  // given to.
  stt::EventHandler handler() {
    return [this](const TranscriptEvent& ev) {
      std::lock_guard lock(mu);
      all.push_back(ev);
      cv.notify_all();
    };
  }
  // Takes no lock, because waitFor calls it with mu already held and a std::mutex must not be
  // locked twice by one thread. Other callers use it once the stream has ended.
  std::size_t count(const std::string& kind) {
    return std::count_if(all.begin(), all.end(), [&](const TranscriptEvent& e) { return e.Kind == kind; });
  }
  bool waitFor(const std::string& kind, std::size_t n) {
    std::unique_lock lock(mu);
    // The count runs from the start of recording: waitFor("ready", 2) means the second connection,
    // and returns at once if that already happened. After 15 seconds without it the result is
    // false.
    return cv.wait_for(lock, 15s, [&] { return count(kind) >= n; });
  }
  // Returns a copy made under the lock, so it can also be called while the stream is still
  // running.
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
    // One dev cloud serves the whole suite; SetUp clears its state instead of starting another.
    if (!cloud_) cloud_ = new testsupport::DevCloud();
  }

  void SetUp() override {
    // The reset has to come first, since it would wipe the script, tokens and lease set up below.
    cloud_->reset();
    cloud_->admin("POST", "/__admin/stt/config", nlohmann::json{{"script", kScript}, {"ping_interval", 0.2}}.dump());
    auto issued = cloud_->issueTokens();
    std::string tokenPath = tmp_.file("Velmorik/velmora-token-local.json");
    // Storing the issued tokens at the path the client is given next stands in for a login. The
    // expiry an hour ahead keeps them valid for the length of a test.
    ASSERT_TRUE(velmora::saveToken(tokenPath, velmora::Token{issued["access_token"], issued["refresh_token"],
                                                             std::chrono::system_clock::now() + 1h}));
    auto c = velmora::Client::NewWithOptions(cloud_->apiURL(), cloud_->webURL(), tokenPath, std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    cloudClient_ = *c;
    auto lease = cloudClient_->CreateLiveSession(ctx_, "session-1");
    ASSERT_TRUE(lease) << lease.error().message();
    leaseID_ = lease->ID;
    leaseURL_ = lease->STTWSURL;
    auto token = cloudClient_->AccessToken(ctx_);
    ASSERT_TRUE(token) << token.error().message();

    accessToken_ = *token;
    client_ = newClient("universal-streaming-multilingual", 16000, 0);
  }

  std::shared_ptr<stt::AssemblyAIClient> newClient(const std::string& model, int rate, int minSilence) {
    // The 0.5 reaches the proxy as end_of_turn_confidence_threshold, and minSilence is what it
    // checks as min_turn_silence: 50 is refused, while the 0 used elsewhere gets through.
    auto c = stt::NewAssemblyAIClient(model, rate, 2, minSilence, 0, "en", 0.5);
    c->ProxyURL = leaseURL_;
    c->ProxyAuth = testsupport::fixedCredential("Bearer " + accessToken_);
    // Audio leaves as fast as the socket takes it; the proxy's turns follow audio time.
    c->clock = &clock_;
    return c;
  }

  // One-second frames: without the sender's pacing they stay within the proxy's burst allowance.
  void feed(const std::string& pcm, std::size_t frameBytes = 32000) {
    // At 16000 samples of 2 bytes, 32000 bytes are one second. The last frame takes what is left:
    // 100000 bytes become three full frames and one of 4000 bytes, or 125 ms.
    for (std::size_t off = 0; off < pcm.size(); off += frameBytes) {
      std::string part = pcm.substr(off, frameBytes);
      // A failed ASSERT returns from feed only; the calling test carries on.
      ASSERT_TRUE(audio_.push(ctx_, stt::AudioChunk(part.begin(), part.end())));
    }
  }

  // One entry per opened socket, oldest first. A refused handshake leaves no entry, which is how
  // tests tell a refusal from a session that was ended later.
  core::Json sessions() { return cloud_->admin("GET", "/__admin/stt/sessions"); }

  static inline testsupport::DevCloud* cloud_ = nullptr;
  testsupport::TempDir tmp_;
  core::Context ctx_;
  // Clients hold a plain pointer to this clock. It is declared before client_, so it is destroyed
  // after it.
  core::FakeClock clock_;
  std::shared_ptr<velmora::Client> cloudClient_;
  std::string leaseID_, leaseURL_, accessToken_;
  std::shared_ptr<stt::AssemblyAIClient> client_;
  stt::AudioQueue audio_{4096};
  Events events_;
};

TEST_F(DevCloudStreamTest, SpeechBecomesPartialAndCommittedTurnsOfTheScript) {
  std::string pcm = speech(tmp_, {"Thanks for joining.", "Happy to be here."});
  // 96000 bytes are three seconds. The two pauses alone make two, so this passes only if more than
  // a second of speech was synthesised.
  ASSERT_GT(pcm.size(), 16000u * 2 * 3);
  feed(pcm);

  core::Status result;
  // The thread writes result, so it may be read only after join.
  std::thread streamer([&] { result = client_->Stream(ctx_, audio_, events_.handler()); });
  // The outcome is kept and asserted after the join: leaving the test here with a joinable
  // std::thread would terminate the process.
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
  // speaker holds the speaker of the latest partial. It starts empty, so a committed turn without
  // any partial before it fails the comparison, and a turn by B needs a partial by B after A's
  // turn.
  int partials = 0;
  for (const auto& e : events_.all) {
    if (e.Kind == "partial") {
      ++partials;
      speaker = e.Speaker;
      // Partials carry raw lower-case words; capitals and punctuation come only with the committed
      // text.
      EXPECT_THAT(e.Text, testing::AnyOf(testing::StartsWith("thanks"), testing::StartsWith("happy"))) << e.Text;
    } else if (e.Kind == "committed") {
      EXPECT_EQ(speaker, e.Speaker);
    }
  }
  EXPECT_GE(partials, 2);

  // The loop below polls for at most 100 times 20 ms, two seconds, and stops early once the
  // session has an end or the number of sessions is not one.
  auto seen = sessions();
  // The proxy may still be handling the Terminate when the client is done.
  for (int i = 0; i < 100 && seen.size() == 1 && seen[0]["ended"] == ""; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = sessions();
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["ended"], "terminated");
  // Equal byte counts mean that no frame was lost, repeated or padded on the way, the short last
  // one included.
  EXPECT_EQ(seen[0]["audio_bytes"], pcm.size());
  EXPECT_EQ(seen[0]["lease_id"], leaseID_);
  EXPECT_EQ(seen[0]["query"]["sample_rate"], "16000");
  EXPECT_EQ(seen[0]["query"]["speech_model"], "universal-streaming-multilingual");
  EXPECT_EQ(seen[0]["query"]["speaker_labels"], "true");
  EXPECT_EQ(seen[0]["query"]["end_of_turn_confidence_threshold"], "0.5");
  EXPECT_EQ(cloud_->admin("GET", "/__admin/stt/received")[leaseID_]["audio_bytes"], pcm.size());
}

// With formatted turns the proxy ends each turn twice (raw words, then formatted);
// either way the client commits each turn once, in its formatted text.
TEST_F(DevCloudStreamTest, EachTurnIsCommittedOnceFormatted) {
  std::string pcm = speech(tmp_, {"Thanks for joining.", "Happy to be here."});
  // With resend on, the raw end of a turn comes before its formatted one; with it off, only the
  // formatted end arrives. The speech is synthesised once and sent in both passes.
  for (bool resend : {true, false}) {
    // The rewind starts the script again; without it the second pass would go on with the third
    // line. The script itself is not repeated here and stays as SetUp set it.
    cloud_->admin("POST", "/__admin/stt/config", nlohmann::json{{"format_resend", resend}, {"rewind", true}}.dump());
    Events events;
    // Each pass needs its own queue, because closing the queue is what ends the stream.
    stt::AudioQueue audio(4096);
    for (std::size_t off = 0; off < pcm.size(); off += 32000) {
      std::string part = pcm.substr(off, 32000);
      ASSERT_TRUE(audio.push(ctx_, stt::AudioChunk(part.begin(), part.end())));
    }
    core::Status result;
    std::thread streamer([&] { result = client_->Stream(ctx_, audio, events.handler()); });
    bool both = events.waitFor("committed", 2);
    audio.close();
    streamer.join();
    ASSERT_TRUE(both) << "resend " << resend;
    EXPECT_THAT(events.committed(), ElementsAre(std::pair<std::string, std::string>{"A", "Thanks for joining."},
                                                std::pair<std::string, std::string>{"B", "Happy to be here."}))
        << "resend " << resend;
    // The whole first line in lower case and without its full stop can only be the raw end of the
    // turn, so it must appear with resend and be absent without it.
    bool rawEndSeen = std::any_of(events.all.begin(), events.all.end(), [](const TranscriptEvent& e) {
      return e.Kind == "partial" && e.Text == "thanks for joining";
    });
    EXPECT_EQ(rawEndSeen, resend) << "the unformatted end arrives as a partial";
  }
}

TEST_F(DevCloudStreamTest, SocketsOnlyAtTheLeaseAddressWithTheAccountToken) {
  // An empty url keeps the lease's address and an empty auth keeps the account token, so each case
  // changes one thing from a working client.
  struct Case {
    const char* name;
    std::string url, auth, want;
  } cases[] = {
      {"another lease's address", cloud_->apiURL() + "/v1/stt/ws/ls_0000000000000000", "",
       "connect STT proxy: websocket: bad handshake (HTTP 404)"},
      {"the bare proxy address", cloud_->apiURL() + "/v1/stt/ws", "",
       "connect STT proxy: websocket: bad handshake (HTTP 404)"},
      {"the lease credential instead of the account token", "", "lease",
       "connect STT proxy: websocket: bad handshake (HTTP 401)"},
  };
  for (const auto& c : cases) {
    auto client = newClient("universal-streaming-multilingual", 16000, 0);
    if (!c.url.empty()) client->ProxyURL = "ws" + c.url.substr(4);
    if (c.auth == "lease") client->ProxyAuth = testsupport::fixedCredential("Bearer " + cloudClient_->liveLeaseToken());
    // Stream can run on the test's own thread: the refused handshake makes it return, although the
    // queue is neither filled nor closed.
    auto result = client->Stream(ctx_, audio_, events_.handler());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(sessions().empty());
}

TEST_F(DevCloudStreamTest, ClosingOrExpiryOfTheLeaseEndsItsSockets) {
  // Closed by the client: the socket goes with 1008 and the address refuses new ones.
  core::Status result;
  std::thread streamer([&] { result = client_->Stream(ctx_, audio_, events_.handler()); });
  // Closing the lease before the socket is open would give a refused handshake instead of a close
  // with 1008.
  ASSERT_TRUE(events_.waitFor("ready", 1));
  ASSERT_TRUE(cloudClient_->CloseLiveSession(ctx_, leaseID_));
  streamer.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), testing::HasSubstr("1008"));
  auto again = client_->Stream(ctx_, audio_, events_.handler());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "connect STT proxy: websocket: bad handshake (HTTP 404)");

  // Expired: the same, and the late renewal is refused.
  cloud_->config(R"({"lease_seconds": 0.5})");
  // Created after the config call, so that this lease gets the half second of life; the first one
  // is already closed.
  auto lease = cloudClient_->CreateLiveSession(ctx_, "session-2");
  ASSERT_TRUE(lease) << lease.error().message();
  auto client = newClient("universal-streaming-multilingual", 16000, 0);
  client->ProxyURL = lease->STTWSURL;
  Events events;
  // Nothing renews the lease or closes the queue, so only the expiry can end this call.
  result = client->Stream(ctx_, audio_, events.handler());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), testing::HasSubstr("1008"));
  // A single "ready" shows that the client did not reconnect after 1008, unlike after the 1011 in
  // ProxyFaultsReachTheClient.
  EXPECT_EQ(events.count("ready"), 1u);
  auto renewed = cloudClient_->RenewLiveSession(ctx_, lease->ID);
  ASSERT_FALSE(renewed);
  EXPECT_THAT(renewed.error().message(), testing::HasSubstr("LEASE_EXPIRED"));
}

// A client that breaks the service's rules gets an "Error" message and close 1011.
TEST_F(DevCloudStreamTest, ClientFaultsAreAnsweredWithAnError) {
  // At 32 bytes per millisecond the allowed 50 to 1000 ms are 1600 to 32000 bytes. So 1000 bytes
  // (31.25 ms) are too few, 35200 (1100 ms) too many, and 3200 (100 ms) fit, which leaves the
  // other rows with one fault each.
  struct Case {
    const char* name;
    std::string model;
    int rate, minSilence;
    std::size_t frameBytes, frames;
    std::string want;
  } cases[] = {
      {"unknown model", "nano", 16000, 0, 3200, 1, "AssemblyAI error: unsupported speech_model 'nano'"},
      {"8 kHz", "universal-streaming-multilingual", 8000, 0, 3200, 1, "AssemblyAI error: sample_rate must be 16000"},
      {"too short a pause", "universal-streaming-multilingual", 16000, 50, 3200, 1,
       "AssemblyAI error: min_turn_silence must be between 100 and 5000"},
      {"frames of 31 ms", "universal-streaming-multilingual", 16000, 0, 1000, 1,
       "AssemblyAI error: audio frames must hold 50 to 1000 ms of audio, got 1000 bytes"},
      {"frames of 1.1 s", "universal-streaming-multilingual", 16000, 0, 35200, 1,
       "AssemblyAI error: audio frames must hold 50 to 1000 ms of audio, got 35200 bytes"},
      {"100 ms frames without pauses", "universal-streaming-multilingual", 16000, 0, 3200, 400,
       "AssemblyAI error: audio sent faster than 20 frames per second"},
  };
  for (const auto& c : cases) {
    auto client = newClient(c.model, c.rate, c.minSilence);
    stt::AudioQueue audio(4096);
    // The frames hold zeros, since the faults do not depend on the sound. In the last row 400
    // frames would need 20 seconds at the permitted 20 per second, but leave without pacing.
    for (std::size_t i = 0; i < c.frames; ++i) ASSERT_TRUE(audio.push(ctx_, stt::AudioChunk(c.frameBytes, 0)));
    Events events;
    auto result = client->Stream(ctx_, audio, events.handler());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
    // Each case adds a session and back() is the newest. These faults are reported over an open
    // socket, so there is an entry, marked "rejected".
    auto seen = sessions();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back()["ended"], "rejected") << c.name;
  }
}

TEST_F(DevCloudStreamTest, ProxyFaultsReachTheClient) {
  // Three ping intervals fit in the deadline, so normal traffic keeps the socket alive while the
  // one-second stall below exceeds it.
  client_->timeouts.read = 600ms;  // the proxy pings every 200 ms
  std::string pcm = speech(tmp_, {"Thanks for joining."});
  feed(pcm);
  auto [ctx, cancel] = core::withCancel(ctx_);
  core::Status result;
  std::thread streamer([&] { result = client_->Stream(ctx, audio_, events_.handler()); });

  // A close with 1011 is recoverable: the client comes back and the script goes on.
  ASSERT_TRUE(events_.waitFor("committed", 1));
  // "affected" counts the sockets hit. Each fault waits for the "ready" of the previous reconnect,
  // as otherwise there might be no socket to hit.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/close", R"({"code": 1011, "reason": "upstream restarted"})")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 2));
  // A dropped socket is recoverable too.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/drop")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 3));
  // A stalled proxy sends no pings: the read deadline expires and the client reconnects.
  EXPECT_EQ(cloud_->admin("POST", "/__admin/stt/stall", R"({"seconds": 1})")["affected"], 1);
  ASSERT_TRUE(events_.waitFor("ready", 4));
  // The second line is spoken only on the fourth connection. That it is answered with B's line
  // shows that the script keeps its place across reconnects.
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
  // The first connection and the three reconnects, after the close, the drop and the stall.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["ended"], "closed 1011");
  EXPECT_EQ(seen[1]["ended"], "dropped");
}

TEST_F(DevCloudStreamTest, ForeignCredentialIsRefused) {
  // The address is still the valid lease's, so the 401 comes from the credential alone, and before
  // any session is recorded.
  client_->ProxyAuth = testsupport::fixedCredential("Bearer not-a-token");
  auto result = client_->Stream(ctx_, audio_, events_.handler());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connect STT proxy: websocket: bad handshake (HTTP 401)");
  EXPECT_TRUE(sessions().empty());
}

// The latency benchmark's burst: final turns in order, speakers taking turns,
// each answered with the wall-clock time it left the proxy.
TEST_F(DevCloudStreamTest, ABurstSendsFinalTurnsWithTheirSendTimes) {
  // This stream gets no audio and its queue stays open, so cancelling the context is what ends it.
  auto [ctx, cancel] = core::withCancel(ctx_);
  core::Status result;
  std::thread streamer([&] { result = client_->Stream(ctx, audio_, events_.handler()); });
  // The burst goes to sockets already open on the lease, so it must wait for the connection.
  ASSERT_TRUE(events_.waitFor("ready", 1));
  // Seconds since the Unix epoch as a double, to be comparable with the proxy's sent_at.
  auto unixNow = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  double before = unixNow();
  auto answer = cloud_->admin("POST", "/__admin/stt/burst",
                              nlohmann::json{{"count", 3}, {"interval_ms", 5}, {"lease_id", leaseID_}}.dump());
  double after = unixNow();
  ASSERT_TRUE(events_.waitFor("committed", 3));
  cancel();
  streamer.join();
  EXPECT_EQ(answer["affected"], 1);
  using Turn = std::pair<std::string, std::string>;
  EXPECT_THAT(events_.committed(),
              ElementsAre(Turn{"A", "Burst turn 1."}, Turn{"B", "Burst turn 2."}, Turn{"A", "Burst turn 3."}));
  ASSERT_EQ(answer["turns"].size(), 3u);
  // Starting from before, the loop checks before <= first <= second <= third, and the last check
  // closes the chain with after. Equal times are allowed.
  double last = before;
  for (const auto& t : answer["turns"]) {
    EXPECT_GE(t["sent_at"].get<double>(), last) << t.dump();
    last = t["sent_at"].get<double>();
  }
  EXPECT_LE(last, after);

  // A zero count, a number sent as a string and a negative interval are each refused with status
  // 400.
  for (const char* bad : {R"({"count": 0})", R"({"count": "3"})", R"({"interval_ms": -1})"})
    EXPECT_EQ(testsupport::httpExchange(cloud_->apiPort(), "POST", "/__admin/stt/burst", bad).status, 400) << bad;
}

}  // namespace

// The proxy's final turns carry word timings, as the real service's do, unless
// switched off: the first word starts where the speech does in the audio sent.
TEST_F(DevCloudStreamTest, FinalTurnsCarryWordTimingsUnlessSwitchedOff) {
  // 48000 zero bytes, one and a half seconds of silence, so that a word start measured from the
  // speech instead of the stream would be visibly wrong.
  std::string lead(static_cast<std::size_t>(1.5 * 32000), '\0');
  std::string pcm = lead + speech(tmp_, {"Thanks for joining."});
  // Where the speech starts: the first 10 ms frame as loud as the proxy's speech threshold.
  int64_t onsetMs = -1;
  // 320 bytes are 160 samples or 10 ms, and dividing the offset by 32 gives milliseconds: a frame
  // at byte 48000 starts at 1500. The loop ends at the first loud frame, judged by its root mean
  // square.
  for (std::size_t at = 0; at + 320 <= pcm.size() && onsetMs < 0; at += 320) {
    double sum = 0;
    for (std::size_t i = at; i < at + 320; i += 2) {
      // Samples are little-endian. Going through uint8_t keeps a low byte above 127 from being
      // sign-extended over the high one; the bytes 0x18 0xFC give 0xFC18, which is -1000.
      auto s = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8);
      sum += double(s) * s;
    }
    if (std::sqrt(sum / 160) >= 500) onsetMs = static_cast<int64_t>(at / 32);
  }
  // Also stops the test if no frame was loud enough and onsetMs is still -1.
  ASSERT_GT(onsetMs, 1400);
  for (bool timings : {true, false}) {
    SCOPED_TRACE(timings);
    cloud_->admin("POST", "/__admin/stt/config", nlohmann::json{{"word_timings", timings}, {"rewind", true}}.dump());
    Events events;
    stt::AudioQueue audio(4096);
    for (std::size_t off = 0; off < pcm.size(); off += 32000) {
      std::string part = pcm.substr(off, 32000);
      ASSERT_TRUE(audio.push(ctx_, stt::AudioChunk(part.begin(), part.end())));
    }
    auto client = newClient("universal-streaming-multilingual", 16000, 0);
    std::thread streamer([&] { (void)client->Stream(ctx_, audio, events.handler()); });
    bool got = events.waitFor("committed", 1);
    audio.close();
    streamer.join();
    ASSERT_TRUE(got);
    for (const auto& e : events.all) {
      if (e.Kind != "committed") continue;
      // The tolerance is one 10 ms frame of the search above. Without timings the event carries -1
      // instead of a position.
      if (timings) EXPECT_NEAR(e.WordStartMs, onsetMs, 10);
      else EXPECT_EQ(e.WordStartMs, -1);
      EXPECT_GE(e.SentEndMs, onsetMs) << "the audio sent when the turn arrived";
    }
  }
}
