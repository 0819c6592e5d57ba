// A client WebSocket connection (ws or wss) with blocking reads and writes under
// deadlines, for the streaming client's receiver and sender tasks. The network
// library stays inside ws_connection.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "stt/stream_url.hpp"

namespace stt {

class WSConnection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Message {
    bool binary = false;
    std::string data;
  };

  struct DialOptions {
    WSURL url;
    std::string authorization;  // "Authorization" header; omitted when empty
    std::chrono::milliseconds handshakeTimeout{15000};
  };

  // Runs on the connection's I/O thread for every ping, before the library answers
  // it with a pong carrying the same payload.
  using PingHandler = std::function<void(std::string_view payload)>;

  // Connects, completes TLS for wss, and upgrades; a non-101 answer gives
  // "websocket: bad handshake (HTTP <status>)" carrying HandshakeRefused. Ends
  // early when ctx ends.
  static core::Result<std::unique_ptr<WSConnection>> dial(const core::Context& ctx, const DialOptions& opts);

  ~WSConnection();
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  void setPingHandler(PingHandler handler);
  // Reads past this point fail with "i/o timeout"; callable from any thread,
  // including the ping handler.
  void setReadDeadline(TimePoint deadline);
  // One message. A close frame from the peer fails with "websocket: close <code> ...";
  // code() of the returned error's payload is the close code.
  core::Result<Message> read();
  // One whole message; "i/o timeout" when it cannot be written before `deadline`.
  core::Status write(bool binary, std::string_view data, TimePoint deadline);
  // Closes the network connection without a close frame; pending reads and writes fail.
  void close();

  struct Impl;

 private:
  explicit WSConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Payload of a dial error whose upgrade the server answered with another HTTP status.
struct HandshakeRefused {
  int status = 0;
};

// Payload of a read error caused by the peer's close frame.
struct CloseFrameError {
  int code = 0;
};

}  // namespace stt
