// The streaming client against a scripted in-test WebSocket server: gating on
// "Begin", replay after a failed write, acknowledgment by ping, reconnect rules.
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "stt/assemblyai_client.hpp"
#include "fixed_credential.hpp"
#include "test_ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using stt::AudioChunk;
using stt::AudioQueue;
using stt::TranscriptEvent;
using stttest::ServerConn;
using stttest::TestWSServer;
namespace websocket = stttest::websocket;

// A chunk whose bytes all equal `tag`, so the server can tell chunks apart.
AudioChunk chunk(uint8_t tag, std::size_t size = 3200) { return AudioChunk(size, tag); }

// Large enough that, with the server no longer reading, it cannot fit into the
// socket buffers: the client's send buffer grows up to the kernel's tcp_wmem
// maximum, the server's receive buffer is pinned to 64 KiB.
std::size_t stallingChunkBytes() {
  // Fallback of 4 MiB for when the proc file can't be read. The file holds minimum, default and
  // maximum, and the last replaces the fallback. A maximum of 4194304 gives chunks of 8388608
  // bytes, more than that send buffer and a 64 KiB receive buffer hold together.
  std::size_t wmemMax = 4u << 20;
  if (std::ifstream in("/proc/sys/net/ipv4/tcp_wmem"); in) {
    std::size_t lo, def, hi;
    if (in >> lo >> def >> hi) wmemMax = hi;
  }
  return 2 * wmemMax;
}
const std::size_t kStallingChunkBytes = stallingChunkBytes();

// An empty message yields 0, a tag that no test gives to a chunk, so it shows up as a mismatch.
uint8_t tagOf(const stttest::ServerMessage& m) { return m.data.empty() ? 0 : static_cast<uint8_t>(m.data[0]); }

// Records events and lets a test wait for a count of them.
struct Recorder {
  // Guards events and ready while the stream runs; the tests read both without it once Stream has
  // returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TranscriptEvent> events;
  // Optional hook that gets each event along with the number of "ready" events so far, which tells
  // a test which connection it is on.
  std::function<void(const TranscriptEvent&, int readyCount)> onEvent;
  int ready = 0;

  // The handler captures this, so the Recorder has to outlive the Stream call that uses it.
  stt::EventHandler handler() {
    return [this](const TranscriptEvent& ev) {
      int readyNow;
      {
        std::lock_guard lock(mu);
        events.push_back(ev);
        if (ev.Kind == "ready") ++ready;
        // Copied under the lock, so the hook sees the count that belongs to its own event.
        readyNow = ready;
      }
      cv.notify_all();
      // Called after the lock is released, so a hook can take its time or use the recorder without
      // deadlock.
      if (onEvent) onEvent(ev, readyNow);
    };
  }
};

// Each test gets a fresh clock, recorder and queue. The usual course is to script a server, queue
// audio, call Stream, which blocks until the session is over, and then compare what both sides
// saw.
struct Fixture : ::testing::Test {
  core::FakeClock clock;
  Recorder rec;
  AudioQueue audio{64};

  // The client keeps a plain pointer to the fixture's clock, so it must not be used after the
  // fixture is gone. The 16000 and the 2 passed here come back as sample_rate and max_speakers in
  // the URLs checked further down.
  std::shared_ptr<stt::AssemblyAIClient> client(const std::string& url) {
    auto c = stt::NewAssemblyAIClient("universal-streaming-multilingual", 16000, 2, 0, 0, "en", 0);
    c->ProxyURL = url;
    c->ProxyAuth = testsupport::fixedCredential("Bearer access-token-1");
    c->clock = &clock;
    // Long enough for a stalling chunk to be masked and sent on a busy machine.
    c->timeouts.write = 1s;
    return c;
  }

  // Counts the reconnect pauses by their length of 750 ms; sleeps of other lengths that the fake
  // clock recorded are left out.
  int reconnectWaits() const {
    int n = 0;
    for (auto d : clock.sleeps()) n += d == 750ms;
    return n;
  }
};

// A promise the server thread waits on, bounded so a broken client fails the test instead of hanging.
struct Signal {
  std::promise<void> p;
  // A shared future can be waited on repeatedly and from a const method, while get_future itself
  // may be called only once per promise.
  std::shared_future<void> f = p.get_future().share();
  std::once_flag once;
  // Setting a promise twice throws, so repeated calls are reduced to the first.
  void raise() { std::call_once(once, [&] { p.set_value(); }); }
  // Returns false after five seconds without raise().
  bool wait() const { return f.wait_for(5s) == std::future_status::ready; }
};

using StreamTest = Fixture;

// The first connection sends a turn ahead of "Begin", takes chunk 1 and closes with 1011, which
// makes the client reconnect. The second takes chunk 2 and closes with 1000, which ends Stream
// successfully.
TEST_F(StreamTest, AudioWaitsForBeginAndEveryBeginReportsReady) {
  Signal sawEarlyTurn;
  std::size_t queuedAtEarlyTurn = 0;
  rec.onEvent = [&](const TranscriptEvent& ev, int ready) {
    if (ev.Kind == "partial") {
      // Sampled while "Begin" is still held back, so chunk 1 must still be in the queue and the
      // size must be 1.
      queuedAtEarlyTurn = audio.size();
      sawEarlyTurn.raise();
    }
    // Pushing chunk 2 only at the second "ready" ensures that it can't leave on the first
    // connection.
    if (ev.Kind == "ready" && ready == 2) {
      ASSERT_TRUE(audio.tryPush(chunk(2)));
    }
  };
  std::vector<std::string> auths, models;
  TestWSServer server([&](int index, ServerConn& c) {
    auths.push_back(c.authorization);
    models.push_back(c.query("speech_model").value_or(""));
    if (index == 0) {
      // A turn before "Begin" is delivered, but no audio may leave yet.
      c.sendTurn("before begin", "A", false);
      // "Begin" waits until the early turn has reached the handler; otherwise the audio could
      // leave before the queue size is sampled.
      ASSERT_TRUE(sawEarlyTurn.wait());
      c.sendBegin();
      auto m = c.read();
      ASSERT_TRUE(m);
      EXPECT_TRUE(m->binary);
      EXPECT_EQ(tagOf(*m), 1);
      c.sendTurn("Thanks for joining.", "B", true);
      c.close(websocket::close_code::internal_error, "upstream restarted");
    } else {
      c.sendBegin();
      auto m = c.read();
      ASSERT_TRUE(m);
      // The first message here has to be chunk 2: chunk 1, read on the first connection, must not
      // come again.
      EXPECT_EQ(tagOf(*m), 2);
      c.close(websocket::close_code::normal);
    }
  });
  ASSERT_TRUE(audio.tryPush(chunk(1)));
  auto c = client(server.url());

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(queuedAtEarlyTurn, 1u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(reconnectWaits(), 1);
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[0].Kind, "partial");
  EXPECT_EQ(rec.events[0].Text, "before begin");
  EXPECT_EQ(rec.events[1].Kind, "ready");
  EXPECT_EQ(rec.events[1].Text, "");
  EXPECT_EQ(rec.events[2].Kind, "committed");
  EXPECT_EQ(rec.events[2].Text, "Thanks for joining.");
  EXPECT_EQ(rec.events[2].Speaker, "B");
  EXPECT_EQ(rec.events[3].Kind, "ready");
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer access-token-1", "Bearer access-token-1"}));
  EXPECT_EQ(models[0], "universal-streaming-multilingual");
}

// Chunks 1 to 3 are written and read but not acknowledged, and chunk 4 stalls until the one-second
// write timeout. The next connection must then carry 1 to 4 again, ahead of chunk 5, which was
// still waiting.
TEST_F(StreamTest, FailedWriteReplaysUnacknowledgedChunksFirstInOrder) {
  std::vector<uint8_t> secondConnection;
  TestWSServer server(
      [&](int index, ServerConn& c) {
        c.sendBegin();
        if (index == 0) {
          for (int i = 0; i < 3; ++i) {
            auto m = c.read();
            ASSERT_TRUE(m);
            EXPECT_EQ(tagOf(*m), i + 1);
          }
          return;  // stop reading without acknowledging: the fourth write stalls and fails
        }
        for (int i = 0; i < 5; ++i) {
          auto m = c.read();
          ASSERT_TRUE(m);
          secondConnection.push_back(tagOf(*m));
          // The full size of chunk 4 shows that it is sent again from its start, not continued
          // from where the failed write stopped.
          EXPECT_EQ(m->data.size(), tagOf(*m) == 4 ? kStallingChunkBytes : 3200u);
        }
        c.close(websocket::close_code::normal);
      },
      {.receiveBufferBytes = 64 << 10});
  for (uint8_t tag : {1, 2, 3}) ASSERT_TRUE(audio.tryPush(chunk(tag)));
  ASSERT_TRUE(audio.tryPush(chunk(4, kStallingChunkBytes)));
  ASSERT_TRUE(audio.tryPush(chunk(5)));
  auto c = client(server.url());

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(secondConnection, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // After a normal end no chunk may be left waiting for a resend.
  EXPECT_EQ(c->pendingCount(), 0u);
}

// Word timings count from the start of each connection's audio; the client reports
// them, and how much audio it had sent, in the audio taken from its queue.
TEST_F(StreamTest, TurnPositionsCountTheAudioTakenOverAllConnections) {
  // Doubled braces are literal ones in a fmt string. The single word has the turn's text and lasts
  // 90 ms.
  auto turn = [](const char* text, int start) {
    return fmt::format(R"({{"type":"Turn","transcript":"{}","end_of_turn":true,"turn_is_formatted":true,)"
                       R"("words":[{{"text":"{}","start":{},"end":{}}}]}})",
                       text, text, start, start + 90);
  };
  rec.onEvent = [&](const TranscriptEvent& ev, int ready) {
    // Chunks 4 and 5 are held back until the second connection is ready, so that the first carries
    // exactly three chunks.
    if (ev.Kind == "ready" && ready == 2)
      for (uint8_t tag : {4, 5}) ASSERT_TRUE(audio.tryPush(chunk(tag)));
  };
  TestWSServer server([&](int index, ServerConn& c) {
    c.sendBegin();
    // Reading all the expected audio before sending a turn fixes the amount sent by then: three
    // chunks on the first connection, two on the second.
    for (int i = 0; i < (index == 0 ? 3 : 2); ++i) ASSERT_TRUE(c.read());
    if (index == 0) {
      c.sendText(turn("first", 150));
      c.close(websocket::close_code::internal_error, "upstream restarted");
    } else {
      c.sendText(turn("second", 50));
      c.sendText(R"({"type":"Turn","transcript":"no timings","end_of_turn":true,"words":[{"text":"no"}]})");
      c.close(websocket::close_code::normal);
    }
  });
  for (uint8_t tag : {1, 2, 3}) ASSERT_TRUE(audio.tryPush(chunk(tag)));
  auto c = client(server.url());

  ASSERT_TRUE(c->Stream(core::Context(), audio, rec.handler()));

  std::vector<std::tuple<std::string, int64_t, int64_t>> turns;
  for (auto& ev : rec.events)
    if (ev.Kind == "committed") turns.emplace_back(ev.Text, ev.WordStartMs, ev.SentEndMs);
  // A 3200-byte chunk counts as 100 ms here, so "first" is sent after 3 chunks, at 300. "second"
  // starts 50 ms into a connection whose audio begins at 300, giving 350, and by then 5 chunks
  // make 500. A turn whose word has no timing gets -1 as its start but still reports the audio
  // sent.
  EXPECT_EQ(turns, (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                       {"first", 150, 300}, {"second", 350, 500}, {"no timings", -1, 500}}));
}

// A pong shows that the client has worked through what came before it, so chunks sent ahead of the
// ping need no resend. The second connection reveals which chunks the client still held as
// unacknowledged.
TEST_F(StreamTest, PingAcknowledgesChunksInFlight) {
  std::vector<uint8_t> secondConnection;
  TestWSServer server(
      [&](int index, ServerConn& c) {
        c.sendBegin();
        if (index == 0) {
          for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.read());
          }
          // The ping acknowledges 1 and 2 for certain (3 may still be on its way into
          // the in-flight list); 4 is sent after the pong, then 5 stalls.
          c.onPong = [&] { ASSERT_TRUE(audio.tryPush(chunk(4))); };
          c.ping("ack");
          // The pong is processed inside this read, which runs onPong and queues chunk 4; the same
          // read then returns that chunk.
          auto m = c.read();
          ASSERT_TRUE(m);
          EXPECT_EQ(tagOf(*m), 4);
          // Queued only after chunk 4 has arrived. The script then returns and nobody reads, so
          // this write stalls and forces the reconnect.
          ASSERT_TRUE(audio.tryPush(chunk(5, kStallingChunkBytes)));
          return;
        }
        // Reads up to chunk 5 instead of a fixed number, because chunk 3 may or may not be sent
        // again.
        while (secondConnection.empty() || secondConnection.back() != 5) {
          auto m = c.read();
          ASSERT_TRUE(m);
          secondConnection.push_back(tagOf(*m));
        }
        c.close(websocket::close_code::normal);
      },
      {.receiveBufferBytes = 64 << 10});
  for (uint8_t tag : {1, 2, 3}) ASSERT_TRUE(audio.tryPush(chunk(tag)));
  auto c = client(server.url());

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_TRUE(result) << result.error().message();
  // Chunk 4 follows the ping and so stays unacknowledged, which puts it in both lists. A 1 or 2
  // here would mean that the ping had acknowledged nothing.
  EXPECT_THAT(secondConnection, ::testing::AnyOf(::testing::ElementsAre(4, 5), ::testing::ElementsAre(3, 4, 5)));
}

// Three ways to finish a session after "Begin": a 1000 close, a Termination message, and a closed
// audio queue. Each must make Stream succeed on a single connection.
TEST_F(StreamTest, NormalEndsDoNotReconnect) {
  struct Case {
    std::string name;
    std::function<void(ServerConn&, AudioQueue&)> end;
  };
  std::vector<Case> cases{
      {"close 1000", [](ServerConn& c, AudioQueue&) { c.close(websocket::close_code::normal); }},
      {"Termination", [](ServerConn& c, AudioQueue&) { c.sendText(R"({"type":"Termination","audio_duration_seconds":1})"); c.waitForClientClose(); }},
      {"audio queue closed: Terminate is sent",
       [](ServerConn& c, AudioQueue& audio) {
         // Closing the queue is the client's cue to finish: it must send Terminate as a text
         // message, and the script then waits for it to hang up.
         audio.close();
         auto m = c.read();
         ASSERT_TRUE(m);
         EXPECT_FALSE(m->binary);
         EXPECT_EQ(m->data, R"({"type":"Terminate"})");
         c.waitForClientClose();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One case closes its queue and the clock collects sleeps, so each case gets its own of both.
    AudioQueue queue(4);
    core::FakeClock localClock;
    TestWSServer server([&](int, ServerConn& c) {
      c.sendBegin();
      tc.end(c, queue);
    });
    auto c = client(server.url());
    c->clock = &localClock;
    auto result = c->Stream(core::Context(), queue, rec.handler());
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(server.connections(), 1);
    for (auto d : localClock.sleeps()) EXPECT_NE(d, 750ms);
  }
}

// Every connection gets as far as "Begin" before it fails, so this also shows that reaching
// "ready" does not start the count of attempts afresh.
TEST_F(StreamTest, ThirteenRecoverableFailuresReturnTheThirteenth) {
  TestWSServer server([&](int index, ServerConn& c) {
    c.sendBegin();
    // The number in the reason tells which attempt's error Stream returns.
    c.close(websocket::close_code::internal_error, "attempt " + std::to_string(index + 1));
  });
  auto c = client(server.url());

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "read AssemblyAI event: websocket: close 1011 (internal server error): attempt 13");
  EXPECT_EQ(server.connections(), 13);
  // Pauses lie between attempts, 12 for 13 connections, with none after the last.
  EXPECT_EQ(reconnectWaits(), 12);
  EXPECT_EQ(rec.ready, 13);
}

TEST_F(StreamTest, UnrecoverableFailuresReturnAtOnce) {
  struct Case {
    std::string name;
    TestWSServer::Options opts;
    // May be null when the server rejects the upgrade, because the script is not run then.
    std::function<void(ServerConn&)> script;
    std::string err;
  };
  std::vector<Case> cases{
      {"service error message",
       {},
       [](ServerConn& c) {
         c.sendBegin();
         c.sendText(R"({"type":"Error","message":"invalid sample rate"})");
         c.waitForClientClose();
       },
       "AssemblyAI error: invalid sample rate"},
      {"policy close", {}, [](ServerConn& c) { c.close(websocket::close_code::policy_error, "lease expired"); },
       "read AssemblyAI event: websocket: close 1008 (policy violation): lease expired"},
      {"refused credential", {.rejectStatus = 401}, nullptr, "connect STT proxy: websocket: bad handshake (HTTP 401)"},
      {"undecodable message",
       {},
       [](ServerConn& c) {
         c.sendText("{oops");
         c.waitForClientClose();
       },
       "decode AssemblyAI event: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    core::FakeClock localClock;
    TestWSServer server([&](int, ServerConn& c) { tc.script(c); }, tc.opts);
    auto c = client(server.url());
    c->clock = &localClock;
    auto result = c->Stream(core::Context(), audio, rec.handler());
    ASSERT_FALSE(result);
    // Only the start is compared, since the decoding error goes on with details of the parser.
    EXPECT_TRUE(result.error().message().starts_with(tc.err)) << result.error().message();
    EXPECT_EQ(server.connections(), 1);
  }
}

// Every connection asks for the credential; one refused with 401 is renewed once.
TEST_F(StreamTest, ACredentialRefusedAtTheHandshakeIsRenewedOnce) {
  struct Case {
    std::string name;
    // Number of upgrades, counted from the first, that the server answers with 401.
    int refusals;
    bool renewalFails;
    std::vector<std::string> sent;  // Authorization of each upgrade
    std::string err;                // empty: the stream ends normally
  };
  std::vector<Case> cases{
      {"renewed and accepted", 1, false, {"Bearer expired", "Bearer renewed"}, ""},
      {"renewed and refused again", 2, false, {"Bearer expired", "Bearer renewed"},
       "connect STT proxy: websocket: bad handshake (HTTP 401)"},
      {"no renewal to be had", 1, true, {"Bearer expired"}, "stt proxy credential: velmora: not connected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWSServer server(
        [](int, ServerConn& c) {
          c.sendBegin();
          c.close(websocket::close_code::normal);
        },
        {.rejectStatus = 401, .rejectCount = tc.refusals});
    std::vector<std::string> asked;
    auto c = client(server.url());
    // Gets the credential that was just refused, or an empty string when a connection asks for the
    // first time. The replies differ, so the server's record shows which one was used.
    c->ProxyAuth = [&](const core::Context&, std::string_view rejected) -> core::Result<std::string> {
      asked.emplace_back(rejected);
      if (rejected.empty()) return std::string("Bearer expired");
      if (tc.renewalFails) return core::fail("velmora: not connected");
      return std::string("Bearer renewed");
    };
    auto result = c->Stream(core::Context(), audio, rec.handler());
    if (tc.err.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), tc.err);
    }
    // Holds one entry per upgrade request. When the renewal fails there is no second request,
    // hence the single entry in that case.
    EXPECT_EQ(server.authorizations(), tc.sent);
    EXPECT_EQ(asked, (std::vector<std::string>{"", "Bearer expired"})) << "asked once per connection, once more after the 401";
  }
}

// Stream must refuse an empty address, the speech service's own host in place of the proxy, and an
// https scheme.
TEST_F(StreamTest, RefusedProxyAddressMakesNoConnection) {
  TestWSServer server([](int, ServerConn&) { ADD_FAILURE() << "no connection expected"; });
  std::string https = "https" + server.url().substr(2);
  for (std::string url : {std::string(), std::string("wss://streaming.assemblyai.com/v3/ws"), https}) {
    auto c = client(url);
    auto result = c->Stream(core::Context(), audio, rec.handler());
    ASSERT_FALSE(result) << url;
  }
  // Only the https address leads to this server, so the count tells about that case; the other two
  // rest on the error alone.
  EXPECT_EQ(server.connections(), 0);
}

// Time is measured on the server with the real steady clock. The first connection must outlast its
// pings and then be dropped by the client; the second ends the session normally.
TEST_F(StreamTest, ReadDeadlineIsRenewedByPingsAndExpiresWithoutThem) {
  using Clock = std::chrono::steady_clock;
  Clock::duration connected{}, silent{};
  TestWSServer server([&](int index, ServerConn& c) {
    c.sendBegin();
    if (index == 0) {
      auto begun = Clock::now();
      // Pings keep the connection alive past the 300 ms read deadline...
      for (int i = 0; i < 8; ++i) {
        // Eight pings, 50 ms apart, span 400 ms, more than the deadline of 300 ms, so without
        // renewal the client would leave during this loop.
        c.ping("keepalive");
        std::this_thread::sleep_for(50ms);
      }
      // ...silence does not.
      auto lastPing = Clock::now();
      // Returns once the client gives up the connection, which makes the two times below the
      // client's own doing.
      c.waitForClientClose();
      connected = Clock::now() - begun;
      silent = Clock::now() - lastPing;
      return;
    }
    c.close(websocket::close_code::normal);
  });
  auto c = client(server.url());
  c->timeouts.read = 300ms;

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.connections(), 2);
  // The last ping goes out about 350 ms after the start and the deadline runs 300 ms from there,
  // so about 650 ms are expected.
  EXPECT_GE(connected, 600ms) << "pings renew the deadline";
  // Counted from after the last 50 ms sleep, so about 250 ms of the deadline remain; the bound
  // leaves some slack.
  EXPECT_GE(silent, 200ms);
}

TEST_F(StreamTest, RequestReconnectUsesTheNewParameters) {
  std::vector<std::string> targets;
  // The hook below needs the client before the server exists, so the address is filled in later,
  // ahead of Stream.
  auto c = client("");
  rec.onEvent = [&](const TranscriptEvent& ev, int ready) {
    if (ev.Kind != "ready") return;
    if (ready == 1) {
      // Takes effect with the next connection's URL, which is why RequestReconnect follows. The
      // ModelID given here must not change the model: the second URL still names the first one.
      c->UpdateTurnParams({.MinTurnSilenceMs = 320, .MaxTurnSilenceMs = 1600, .EOTConfidence = 0.6,
                           .MaxSpeakers = 3, .ModelID = "ignored-model"});
      c->RequestReconnect();
    } else if (ready == 2) {
      // No RequestReconnect is needed here: the server waits for the client to close, so
      // UpdateSession must bring about the reconnect itself. The spaces and capitals check that
      // its arguments are normalized.
      c->UpdateSession(" u3-rt-pro ", " DE ", {.MinTurnSilenceMs = 500});
    }
  };
  TestWSServer server([&](int index, ServerConn& c) {
    targets.push_back(c.target);
    c.sendBegin();
    // The first two connections are left open by the server, so only the client can end them.
    if (index < 2)
      c.waitForClientClose();
    else
      c.close(websocket::close_code::normal);
  });
  c->ProxyURL = server.url("/v1/stt/ws?lease=L1");

  auto result = c->Stream(core::Context(), audio, rec.handler());

  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(targets.size(), 3u);
  // Parameters are sorted by name, and the lease from ProxyURL is merged in among them.
  EXPECT_EQ(targets[0],
            "/v1/stt/ws?format_turns=true&language_detection=true&lease=L1&max_speakers=2&sample_rate=16000"
            "&speaker_labels=true&speech_model=universal-streaming-multilingual");
  EXPECT_EQ(targets[1],
            "/v1/stt/ws?end_of_turn_confidence_threshold=0.6&format_turns=true&language_detection=true&lease=L1"
            "&max_speakers=3&max_turn_silence=1600&min_turn_silence=320&sample_rate=16000&speaker_labels=true"
            "&speech_model=universal-streaming-multilingual");
  // The session update replaces the turn settings as a whole: 500 is present, while the threshold,
  // maximum silence and speaker limit of the earlier update are gone. Choosing German also swaps
  // language detection for a prompt.
  EXPECT_EQ(targets[2],
            "/v1/stt/ws?format_turns=true&lease=L1&min_turn_silence=500&prompt=Transcribe+German.&sample_rate=16000"
            "&speaker_labels=true&speech_model=universal-3-6-pro");
  EXPECT_EQ(reconnectWaits(), 2);
  EXPECT_EQ(c->params().STTLanguage, "de");
}

// Cancelling from inside the event handler must end Stream as a success, without a reconnect, and
// release the server's wait.
TEST_F(StreamTest, CancelledContextEndsWithoutError) {
  auto [ctx, cancel] = core::withCancel(core::Context());
  rec.onEvent = [&](const TranscriptEvent& ev, int) {
    if (ev.Kind == "ready") cancel();
  };
  TestWSServer server([&](int, ServerConn& c) {
    c.sendBegin();
    c.waitForClientClose();
  });
  auto c = client(server.url());
  auto result = c->Stream(ctx, audio, rec.handler());
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace

namespace {

TEST_F(StreamTest, SilentProxyHitsTheHandshakeTimeoutAndIsRetried) {
  // Accepts TCP connections and never answers the upgrade request.
  stttest::net::io_context ioc;
  stttest::tcp::acceptor acceptor(ioc, {stttest::net::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> accepted{0};
  // Keeps the accepted sockets open. A socket destroyed after accept would close the connection,
  // and the client would see that instead of a timeout.
  std::vector<stttest::tcp::socket> held;
  std::thread server([&] {
    for (;;) {
      stttest::tcp::socket s(ioc);
      stttest::beast::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      ++accepted;
      held.push_back(std::move(s));
      // The thread ends after the last permitted attempt; the join below relies on the client
      // making that many.
      if (accepted == stt::kMaxStreamAttempts) return;
    }
  });
  auto c = client("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/stt/ws");
  // Each attempt waits this long in real time, so a short value keeps the whole test quick.
  c->timeouts.handshake = 50ms;
  ASSERT_TRUE(audio.tryPush(chunk(1)));

  auto result = c->Stream(core::Context(), audio, rec.handler());

  server.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "connect STT proxy: i/o timeout");
  EXPECT_EQ(accepted, stt::kMaxStreamAttempts);
  EXPECT_EQ(audio.size(), 1u) << "no audio is taken before a connection is up";
}

}  // namespace
