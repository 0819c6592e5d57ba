// The WebSocket connection's write deadline against the scripted server.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "stt/stream_url.hpp"
#include "stt/ws_connection.hpp"
#include "test_ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using stttest::ServerConn;
using stttest::TestWSServer;

TEST(WSConnection, WriteWhoseDeadlinePassesAsItCompletesLeavesTheSocketHealthy) {
  std::promise<std::vector<std::string>> receivedByServer;
  TestWSServer server([&](int, ServerConn& c) {
    c.ping("hold");
    std::vector<std::string> got;
    while (auto m = c.read()) got.push_back(m->data);
    receivedByServer.set_value(got);
  });
  auto conn = stt::WSConnection::dial(core::Context(), {.url = stt::parseProxyURL(server.url()).value()}).value();
  // The ping handler runs on the connection's I/O thread: holding it there lets the
  // write queue up behind it while its deadline passes, so the timer's expiry and
  // the write's completion are handled back to back once it is let go.
  std::promise<void> pinged, release;
  auto released = release.get_future().share();
  conn->setPingHandler([&](std::string_view) {
    pinged.set_value();
    released.wait();
  });
  std::jthread reader([&] {
    while (conn->read()) {
    }
  });
  ASSERT_EQ(pinged.get_future().wait_for(5s), std::future_status::ready);

  auto deadline = std::chrono::steady_clock::now() + 20ms;
  auto first = std::async(std::launch::async, [&] { return conn->write(true, "first", deadline); });
  std::this_thread::sleep_until(deadline + 50ms);
  release.set_value();
  auto firstResult = first.get();
  auto second = conn->write(true, "second", std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(second) << "a write after one that completed must not find the socket shut: "
                      << second.error().message();
  conn->close();
  reader.join();

  auto got = receivedByServer.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto messages = got.get();
  EXPECT_FALSE(messages.empty());
  if (firstResult) EXPECT_EQ(messages.front(), "first");
  EXPECT_EQ(messages.back(), "second");
}

}  // namespace
