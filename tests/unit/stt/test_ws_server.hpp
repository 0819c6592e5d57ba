// An in-test WebSocket server whose behaviour on each connection is scripted by
// the test, so the streaming client's reactions can be checked exactly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace stttest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ServerMessage {
  bool binary = false;
  std::string data;
};

// One accepted connection; kept open until the server is destroyed unless the
// script closes or drops it.
struct ServerConn {
  explicit ServerConn(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::string target;
  std::string authorization;
  beast::flat_buffer buf;
  std::function<void()> onPong;

  // Writes return false once the client has gone away.
  bool sendText(const std::string& json);
  bool sendBegin() { return sendText(R"({"type":"Begin","id":"session-1","expires_at":1700000000})"); }
  bool sendTurn(const std::string& text, const std::string& speaker, bool endOfTurn);
  // The next data message; empty once the client has gone away.
  std::optional<ServerMessage> read();
  bool ping(const std::string& payload);
  // Close handshake with `code`; errors (client already gone) are ignored.
  void close(websocket::close_code code, const std::string& reason = {});
  // Reads until the client closes the connection.
  void waitForClientClose();
  // The value of query parameter `key` in the request target, if present.
  std::optional<std::string> query(const std::string& key) const;
};

class TestWSServer {
 public:
  using Script = std::function<void(int index, ServerConn& conn)>;
  struct Options {
    int receiveBufferBytes = 0;  // 0: system default
    int rejectStatus = 0;        // answer every upgrade with this HTTP status instead
    int rejectCount = 0;         // with rejectStatus: only the first this many (0: all)
  };

  explicit TestWSServer(Script script) : TestWSServer(std::move(script), Options{}) {}
  TestWSServer(Script script, Options opts);
  ~TestWSServer();

  std::string url(const std::string& pathAndQuery = "/v1/stt/ws") const;
  int connections() const { return accepted_.load(); }
  // The Authorization header of every upgrade request, refused ones included, in order.
  std::vector<std::string> authorizations() const;

 private:
  void run();

  Script script_;
  Options opts_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex authMu_;
  std::vector<std::string> authorizations_;
  std::vector<std::unique_ptr<ServerConn>> conns_;  // server thread only
  std::thread thread_;
};

}  // namespace stttest
