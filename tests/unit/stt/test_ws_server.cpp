// Sequential scripted WebSocket server for the streaming client's tests.
#include "test_ws_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "stt/stream_url.hpp"

namespace stttest {

namespace http = beast::http;

// Errors come back as false instead of an exception, which would end the process if it escaped the
// server thread.
bool ServerConn::sendText(const std::string& json) {
  beast::error_code ec;
  ws.text(true);
  ws.write(net::buffer(json), ec);
  return !ec;
}

// The arguments are pasted into the JSON unescaped, so they must not contain quotes, backslashes
// or control characters.
bool ServerConn::sendTurn(const std::string& text, const std::string& speaker, bool endOfTurn) {
  std::string msg = R"({"type":"Turn","turn_order":0,"transcript":")" + text + R"(","speaker_label":")" + speaker +
                    R"(","end_of_turn":)" + (endOfTurn ? "true" : "false") + "}";
  return sendText(msg);
}

// Blocks for one whole message and returns nothing on a close or any other error. Pings, pongs and
// close frames are handled during this call too, so onPong runs only while a read or a close is in
// progress.
std::optional<ServerMessage> ServerConn::read() {
  beast::error_code ec;
  // A read appends to the buffer, so the previous message has to be dropped first.
  buf.consume(buf.size());
  ws.read(buf, ec);
  if (ec) return std::nullopt;
  return ServerMessage{ws.got_binary(), beast::buffers_to_string(buf.data())};
}

// Doesn't wait for the pong; a script must read afterwards to notice it. The payload may have at
// most 125 bytes.
bool ServerConn::ping(const std::string& payload) {
  beast::error_code ec;
  ws.ping(websocket::ping_data(payload.c_str()), ec);
  return !ec;
}

void ServerConn::close(websocket::close_code code, const std::string& reason) {
  beast::error_code ec;
  // Sends the close frame and waits for the client's answer. The error is ignored, as the client
  // may already be gone.
  ws.close(websocket::close_reason(code, reason), ec);
}

void ServerConn::waitForClientClose() {
  while (read()) {
  }
}

// Gives nothing for an absent key and the first value for a repeated one: "a=1&a=2" yields "1".
std::optional<std::string> ServerConn::query(const std::string& key) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  auto values = stt::parseQuery(target.substr(q + 1));
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The buffer size must be set before listen for accepted sockets to inherit it, and the port is
// known only after bind. The thread starts last, so clients can connect as soon as the constructor
// returns.
TestWSServer::TestWSServer(Script script, Options opts)
    : script_(std::move(script)), opts_(opts), acceptor_(ioc_) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  // Accepted sockets inherit the buffer size, so a stalled server fills up quickly.
  if (opts_.receiveBufferBytes > 0) acceptor_.set_option(net::socket_base::receive_buffer_size(opts_.receiveBufferBytes));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the waking connection, so run() sees it and returns. The join also waits
// for a script still running, and only then are the kept connections closed.
TestWSServer::~TestWSServer() {
  stopping_ = true;
  {
    // Wakes the blocking accept.
    net::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  for (auto& c : conns_) {
    beast::error_code ec;
    c->ws.next_layer().close(ec);
  }
}

std::string TestWSServer::url(const std::string& pathAndQuery) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<std::string> TestWSServer::authorizations() const {
  std::lock_guard lock(authMu_);
  return authorizations_;
}

// Serves one connection at a time: the next accept comes after the script has returned. Refused
// and failed upgrades use up an index as well.
void TestWSServer::run() {
  for (int index = 0;; ++index) {
    tcp::socket socket(ioc_);
    beast::error_code ec;
    acceptor_.accept(socket, ec);
    // Checked before counting, so the destructor's waking connection is not included.
    if (ec || stopping_) return;
    ++accepted_;

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) continue;
    {
      std::lock_guard lock(authMu_);
      // Recorded before the rejection below, so refused upgrades appear in the list too.
      authorizations_.emplace_back(req[http::field::authorization]);
    }
    // A rejectCount of 0 refuses every upgrade; 2 refuses indexes 0 and 1 and lets index 2
    // through.
    if (opts_.rejectStatus && (opts_.rejectCount == 0 || index < opts_.rejectCount)) {
      http::response<http::string_body> res{static_cast<http::status>(opts_.rejectStatus), req.version()};
      res.body() = "unauthorized";
      res.prepare_payload();
      http::write(socket, res, ec);
      continue;
    }
    auto conn = std::make_unique<ServerConn>(std::move(socket));
    conn->target = std::string(req.target());
    conn->authorization = std::string(req[http::field::authorization]);
    conn->ws.read_message_max(0);  // no limit: tests send chunks larger than any socket buffer
    // The plain pointer stays valid when conn moves into conns_, because the ServerConn itself
    // stays at its place on the heap.
    conn->ws.control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && c->onPong) c->onPong();
    });
    conn->ws.accept(req, ec);
    if (ec) {
      ADD_FAILURE() << "websocket accept: " << ec.message();
      continue;
    }
    ServerConn& ref = *conn;
    // Stored for the server's lifetime, so a script that returns without closing leaves its
    // connection open but unread, which the stalling tests depend on.
    conns_.push_back(std::move(conn));
    script_(index, ref);
  }
}

}  // namespace stttest
