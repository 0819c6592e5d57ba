// Browser mode over Boost.Beast: one I/O thread serves HTTP and the event
// WebSockets; operations run on a bounded pool of workers and their answers are
// posted back to the connection. Any program of the user can reach the port, so
// everything a client controls is bounded: open connections (and, apart, those
// that have not shown the token), the time a request head may take, calls in
// flight, body size, the bytes waiting on each event socket, and the bytes of a
// recording held per connection.
#include "shell/web/browser_mode.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"
#include "shell/operation_pool.hpp"
#include "shell/web/byte_range.hpp"
#include "shell/web/export_dir.hpp"
#include "shell/web/recording_file.hpp"
#include "shell/web/request_checks.hpp"

namespace shell::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using Request = http::request<http::string_body>;

namespace {

// The largest argument is a whole guide or question pack; the rest is JSON's own syntax.
constexpr std::size_t kMaxBody = app::kMaxDocumentArgument + (1 << 20);
constexpr std::size_t kMaxQueuedEventBytes = 4 << 20;  // a client this far behind is dropped
// Open connections (HTTP and event sockets), further bounded by the descriptor limit.
constexpr std::size_t kMaxConnections = 256;
// Operations run by workers at once, and calls that may wait for one; past both: 503.
constexpr std::size_t kOperationWorkers = 16;
constexpr std::size_t kQueuedOperations = 64;
// Connections that have not shown the token hold at most this share of the slots;
// past it, the oldest of them makes room for a new connection.
constexpr std::size_t kUnauthenticatedShareDivisor = 4;
constexpr auto kReadTimeout = std::chrono::seconds(60);
// A connection that has not shown the token sends each request head, and takes
// each answer, within this; a slow or silent one is closed.
constexpr auto kUnauthenticatedDeadline = std::chrono::seconds(5);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kQuitGrace = std::chrono::milliseconds(500);  // lets the answer to a quit request go out
// A recording goes out in pieces of this size, the next read once the socket took the last.
constexpr std::size_t kRecordingPiece = 64 << 10;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string dumpJson(const core::Json& j) { return j.dump(-1, ' ', false, core::Json::error_handler_t::replace); }

Response makeResponse(http::status status, std::string_view contentType, std::string body, const Request& req) {
  Response res{status, req.version()};
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response errorResponse(http::status status, std::string_view text, const Request& req) {
  return makeResponse(status, "application/json", dumpJson(core::Json{{"error", text}}), req);
}

Response rpcResponse(const app::CallResult& r, const Request& req) {
  using Kind = app::CallResult::Kind;
  switch (r.kind) {
    case Kind::Ok: return makeResponse(http::status::ok, "application/json", "{\"result\":" + r.json + "}", req);
    case Kind::Failed: return errorResponse(http::status::ok, r.error, req);
    case Kind::BadArguments: return errorResponse(http::status::bad_request, r.error, req);
    case Kind::UnknownOperation: break;
  }
  return errorResponse(http::status::not_found, r.error, req);
}

// A recording on its way out: the header, then the file's bytes piece by piece.
struct RecordingStream {
  explicit RecordingStream(RecordingFile f) : file(std::move(f)) {}
  RecordingFile file;
  http::response<http::empty_body> header;
  http::response_serializer<http::empty_body> serializer{header};
  uint64_t offset = 0, left = 0;
  std::array<char, kRecordingPiece> piece{};
};

}  // namespace

class EventSocket;
class HttpSession;

struct BrowserMode::Impl : Shell, std::enable_shared_from_this<BrowserMode::Impl> {
  Impl(const app::Bindings& b, Hooks h, ServeOptions o)
      : bindings(b), hooks(std::move(h)), opts(std::move(o)), pool(kOperationWorkers, kQueuedOperations) {
    if (!opts.assets) opts.assets = [](std::string_view path) { return webassets::find(path); };
  }

  const app::Bindings& bindings;
  Hooks hooks;
  ServeOptions opts;
  std::string token;
  uint16_t port = 0;
  // Touched on the I/O thread only; declared before the I/O context, whose
  // destruction releases connections that still count themselves here.
  std::size_t maxConnections = kMaxConnections;
  std::size_t connections = 0;
  std::list<std::weak_ptr<HttpSession>> idle;  // waiting for their next request, longest first
  std::list<std::weak_ptr<HttpSession>> unauthenticated;  // no token shown yet, oldest first
  bool acceptFailing = false;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::set<std::shared_ptr<EventSocket>> sockets;  // touched on the I/O thread only
  OperationPool pool;
  std::optional<asio::signal_set> signals;
  asio::steady_timer quitTimer{ioc};
  std::atomic<bool> quitting{false};

  void accept();
  void admit(tcp::socket socket);
  bool closeOldestIdle();
  bool closeOldestUnauthenticated();
  std::size_t unauthenticatedShare() const {
    return std::max<std::size_t>(1, maxConnections / kUnauthenticatedShareDivisor);
  }
  void broadcast(std::shared_ptr<const std::string> message);
  bool requestClose();
  void watchSignals() {
    signals->async_wait([this](beast::error_code ec, int sig) {
      if (ec) return;
      if (sig == SIGTERM) return quit();
      if (requestClose()) {
        std::fprintf(stderr, "velmora-live: recording in progress; stop it in the interface to quit\n");
        watchSignals();
      }
    });
  }

  // ---- Shell
  void emit(std::string_view event, const core::Json& payload) override;
  std::string saveFileDialog(std::string_view title, std::string_view suggestedName,
                             const std::vector<FileFilter>& filters) override;
  void openURL(std::string_view url) override;
  void quit() override;
};

// One open connection counted against the server's limit; moves with the socket
// from the HTTP session to the event socket it becomes. I/O thread only.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(BrowserMode::Impl& srv) : srv_(&srv) { ++srv.connections; }
  ConnectionSlot(ConnectionSlot&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { release(); }
  // The descriptor is closed already: the slot is free before the session is gone.
  void release() {
    if (srv_) --std::exchange(srv_, nullptr)->connections;
  }

 private:
  BrowserMode::Impl* srv_;
};

// One events WebSocket: writes queued messages in order, reads only to notice the close.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(beast::tcp_stream stream, ConnectionSlot slot, BrowserMode::Impl& srv)
      : ws_(std::move(stream)), slot_(std::move(slot)), srv_(srv) {}

  // Joins the broadcast set before the handshake, so every event emitted after the
  // client sees the handshake reaches it; messages wait in the queue until then.
  void accept(Request req) {
    if (srv_.quitting) return;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);  // clients have nothing to say on this socket
    srv_.sockets.insert(shared_from_this());
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->srv_.sockets.erase(self);
        return;
      }
      self->open_ = true;
      if (!self->queue_.empty()) self->writeNext();
      self->read();
    });
  }

  void send(std::shared_ptr<const std::string> message) {
    // Counted in bytes: a few large events weigh as much as many small ones.
    if (queuedBytes_ + message->size() > kMaxQueuedEventBytes) {
      logging::Component("app").warn("events client too slow; closing it", {{"queued_bytes", queuedBytes_}});
      drop();
      return;
    }
    queuedBytes_ += message->size();
    queue_.push_back(std::move(message));
    if (open_ && queue_.size() == 1) writeNext();
  }

  // An orderly close; a socket in the middle of a write is dropped instead.
  void close() {
    if (!open_ || !queue_.empty()) return drop();
    srv_.sockets.erase(shared_from_this());
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

 private:
  // Closes the descriptor at once: pending reads and writes end with an error.
  void drop() {
    auto self = shared_from_this();
    srv_.sockets.erase(self);
    queue_.clear();
    queuedBytes_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    slot_.release();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->srv_.sockets.erase(self);
        return;
      }
      self->buffer_.clear();
      self->read();
    });
  }

  void writeNext() {
    ws_.text(true);
    // Kept apart from the queue, which a drop empties while the write is pending.
    writing_ = queue_.front();
    ws_.async_write(asio::buffer(*writing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_.reset();
      if (ec || self->queue_.empty()) {
        self->srv_.sockets.erase(self);
        return;
      }
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  ConnectionSlot slot_;
  BrowserMode::Impl& srv_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::shared_ptr<const std::string> writing_;
  std::size_t queuedBytes_ = 0;
  bool open_ = false;
};

// One HTTP connection: reads requests, answers assets at once and operations
// from a worker thread, hands /events over to an EventSocket. Until a request
// shows the token, the connection is unauthenticated: it counts against that
// share of the slots and works to the short deadline.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, BrowserMode::Impl& srv) : stream_(std::move(socket)), slot_(srv), srv_(srv) {}
  ~HttpSession() {
    leaveIdle();
    leaveUnauthenticated();
  }

  void start() {
    unauthenticatedAt_ = srv_.unauthenticated.insert(srv_.unauthenticated.end(), weak_from_this());
    read();
  }

  // The header first: a request refused for its token, Origin, Host, path, method
  // or a body where none belongs is answered before a byte of its body is read, so
  // only the token's holder can make the server read a body.
  void read() {
    parser_.emplace();
    // The limit is applied once the header has passed, so a refusal comes first. Not
    // boost::none: this Beast compares a Content-Length against an empty limit as larger.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(deadline());
    // Waiting for a request: the first to be closed when connections run short.
    idleAt_ = srv_.idle.insert(srv_.idle.end(), weak_from_this());
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->leaveIdle();
      if (ec) return;
      const auto& req = self->parser_->get();
      if (auto refused = self->refusal(req, !self->parser_->is_done())) {
        if (!self->parser_->is_done()) refused->keep_alive(false);  // its body is never read
        return self->send(std::move(*refused));
      }
      if (needsToken(targetPath(sv(req.target())))) self->leaveUnauthenticated();
      if (self->parser_->is_done()) return self->handle(self->parser_->release());
      if (auto length = self->parser_->content_length(); length && *length > kMaxBody)
        return self->tooLarge();
      self->parser_->body_limit(kMaxBody);  // a chunked body is counted as it arrives
      self->stream_.expires_after(self->deadline());
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->tooLarge();
        if (ec) return;
        self->handle(self->parser_->release());
      });
    });
  }

  // Closes the connection at once, to make room for a new one.
  void close() {
    leaveIdle();
    leaveUnauthenticated();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    slot_.release();
  }

 private:
  // The routes a request reaches only with the token.
  static bool needsToken(std::string_view path) {
    return path == "/events" || path.starts_with("/rpc/") || path.starts_with("/media/");
  }

  std::chrono::seconds deadline() const { return unauthenticatedAt_ ? kUnauthenticatedDeadline : kReadTimeout; }

  void leaveIdle() {
    if (idleAt_) srv_.idle.erase(*std::exchange(idleAt_, std::nullopt));
  }
  void leaveUnauthenticated() {
    if (unauthenticatedAt_) srv_.unauthenticated.erase(*std::exchange(unauthenticatedAt_, std::nullopt));
  }

  void tooLarge() {
    Request req;
    req.keep_alive(false);  // the rest of the body is never read
    send(errorResponse(http::status::payload_too_large, "request body too large", req));
  }

  // What a request is refused with, decided from its header alone.
  std::optional<Response> refusal(const Request& req, bool hasBody) const {
    auto path = targetPath(sv(req.target()));
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = sv(it->value());
    if (!hostAllowed(sv(req[http::field::host]), srv_.port) || !originAllowed(origin, srv_.port))
      return errorResponse(http::status::forbidden, "forbidden", req);
    auto wrongMethod = [&](const char* allowed) {
      auto res = errorResponse(http::status::method_not_allowed, "method not allowed", req);
      res.set(http::field::allow, allowed);
      return res;
    };
    const bool reading = req.method() == http::verb::get || req.method() == http::verb::head;
    if (reading && hasBody) return errorResponse(http::status::bad_request, "a request body is not accepted here", req);
    if (path == "/events") {
      if (!websocket::is_upgrade(req)) return errorResponse(http::status::bad_request, "expected a WebSocket upgrade", req);
      if (!sameSecret(queryParam(sv(req.target()), "token"), srv_.token))
        return errorResponse(http::status::unauthorized, "missing or invalid token", req);
      return std::nullopt;
    }
    if (path.starts_with("/rpc/")) {
      if (req.method() != http::verb::post) return wrongMethod("POST");
      if (!bearerMatches(sv(req[http::field::authorization]), srv_.token)) {
        auto res = errorResponse(http::status::unauthorized, "missing or invalid token", req);
        res.set(http::field::www_authenticate, "Bearer");
        return res;
      }
      return std::nullopt;
    }
    if (!reading) return wrongMethod("GET, HEAD");
    // An audio element sends no header of its own: its address may carry the token.
    if (path.starts_with("/media/") && !bearerMatches(sv(req[http::field::authorization]), srv_.token) &&
        !sameSecret(queryParam(sv(req.target()), "token"), srv_.token))
      return errorResponse(http::status::unauthorized, "missing or invalid token", req);
    return std::nullopt;
  }

  // A request that passed `refusal`, with its body.
  void handle(Request req) {
    auto path = targetPath(sv(req.target()));
    if (path == "/events") return std::make_shared<EventSocket>(std::move(stream_), std::move(slot_), srv_)->accept(std::move(req));
    if (path.starts_with("/rpc/")) return callOperation(std::move(req), std::string(path.substr(5)));
    if (path.starts_with("/media/")) return serveRecording(std::move(req), path);
    return serveAsset(req, std::string(path));
  }

  // Finding the file reads the database, and opening it may wait on the disk: a
  // worker does both, as it runs operations; the bytes are sent from this thread.
  void serveRecording(Request req, std::string_view path) {
    auto id = recordingCallID(path);
    if (!id || !srv_.opts.recordingFile) return send(errorResponse(http::status::not_found, "not found", req));
    Request head;
    head.version(req.version());
    head.keep_alive(req.keep_alive());
    auto job = [self = shared_from_this(), req = std::move(req), id = *id]() mutable {
      auto path = self->srv_.opts.recordingFile(id);
      auto file = path ? RecordingFile::open(*path, self->srv_.opts.recordingsDir)
                       : core::Result<RecordingFile>(core::fail(path.error()));
      auto exec = self->stream_.get_executor();
      asio::post(exec, [self = std::move(self), req = std::move(req), file = std::move(file)]() mutable {
        if (!file) return self->send(errorResponse(http::status::not_found, core::clipText(file.error().message()), req));
        self->sendRecording(std::move(*file), req);
      });
    };
    if (!srv_.pool.trySubmit("media", std::move(job))) {
      auto res = errorResponse(http::status::service_unavailable, kOperationsBusyText, head);
      res.set(http::field::retry_after, "1");
      send(std::move(res));
    }
  }

  // The whole recording (200) or the asked range of it (206); HEAD gets the same header alone.
  void sendRecording(RecordingFile file, const Request& req) {
    auto range = parseByteRange(sv(req[http::field::range]), file.size());
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
      auto res = errorResponse(http::status::range_not_satisfiable, "range not satisfiable", req);
      res.set(http::field::content_range, fmt::format("bytes */{}", file.size()));
      return send(std::move(res));
    }
    auto out = std::make_shared<RecordingStream>(std::move(file));
    auto& res = out->header;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, out->file.contentType());
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (range.kind == ByteRange::Kind::Whole) {
      res.result(http::status::ok);
      out->left = out->file.size();
    } else {
      res.result(http::status::partial_content);
      res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, out->file.size()));
      out->offset = range.first;
      out->left = range.last - range.first + 1;
    }
    res.content_length(out->left);
    if (req.method() == http::verb::head) out->left = 0;
    stream_.expires_after(deadline());
    http::async_write_header(stream_, out->serializer, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->sendPiece(out);
    });
  }

  // The next piece of a recording, read once the socket has taken the one before:
  // a client that does not read holds one piece here and the socket's buffers.
  void sendPiece(std::shared_ptr<RecordingStream> out) {
    if (out->left == 0) return answered(out->header.keep_alive());
    auto want = static_cast<std::size_t>(std::min<uint64_t>(out->left, out->piece.size()));
    auto got = ::pread(out->file.fd(), out->piece.data(), want, static_cast<off_t>(out->offset));
    if (got <= 0) {
      // The file shrank or fails: the promised length cannot be kept, so the connection ends.
      logging::Component("app").warn("recording ended early while being served");
      return answered(false);
    }
    stream_.expires_after(deadline());
    asio::async_write(stream_, asio::buffer(out->piece.data(), static_cast<std::size_t>(got)),
                      [self = shared_from_this(), out](beast::error_code ec, std::size_t n) {
                        if (ec) return;
                        out->offset += n;
                        out->left -= n;
                        self->sendPiece(out);
                      });
  }

  void callOperation(Request req, std::string op) {
    if (!srv_.bindings.has(op)) return send(rpcResponse(srv_.bindings.call(op, {}), req));
    Request head;  // what the answer needs once the request has moved to the worker
    head.version(req.version());
    head.keep_alive(req.keep_alive());
    stream_.expires_never();  // operations may take minutes (uploads)
    auto job = [self = shared_from_this(), req = std::move(req), op]() mutable {
      auto res = rpcResponse(self->srv_.bindings.callText(op, req.body()), req);
      req = {};
      // The connection is released on the I/O thread only.
      auto exec = self->stream_.get_executor();
      asio::post(exec, [self = std::move(self), res = std::move(res)]() mutable { self->send(std::move(res)); });
    };
    if (!srv_.pool.trySubmit(op, std::move(job))) {
      auto res = errorResponse(http::status::service_unavailable, kOperationsBusyText, head);
      res.set(http::field::retry_after, "1");
      send(std::move(res));
    }
  }

  void serveAsset(const Request& req, const std::string& path) {
    const auto* asset = srv_.opts.assets(path);
    if (!asset) return send(errorResponse(http::status::not_found, "not found", req));
    auto res = makeResponse(http::status::ok, asset->contentType, std::string(asset->body), req);
    // The page's address carries the token: never pass it on as a referrer.
    res.set("Referrer-Policy", "no-referrer");
    if (req.method() == http::verb::head) res.body().clear();
    send(std::move(res));
  }

  void send(Response res) {
    auto sp = std::make_shared<Response>(std::move(res));
    stream_.expires_after(deadline());
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (!ec) self->answered(sp->keep_alive());
    });
  }

  // An answer went out whole: the next request, or the end of the connection.
  void answered(bool keepAlive) {
    if (!keepAlive || srv_.quitting) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    read();
  }

  beast::tcp_stream stream_;
  ConnectionSlot slot_;
  BrowserMode::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> idleAt_, unauthenticatedAt_;
};

void BrowserMode::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (quitting || ec == asio::error::operation_aborted) return;  // closed on quit
    if (ec) {
      // Most likely out of descriptors: free one and try again shortly; the
      // connection waits in the listen queue meanwhile.
      if (!std::exchange(acceptFailing, true)) {
        logging::Component("app").warn("accepting connections failed; retrying", {{"err", ec.message()}});
      }
      if (!closeOldestUnauthenticated()) closeOldestIdle();
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !quitting) accept();
      });
      return;
    }
    if (std::exchange(acceptFailing, false)) logging::Component("app").info("accepting connections again");
    admit(std::move(socket));
    accept();
  });
}

void BrowserMode::Impl::admit(tcp::socket socket) {
  // A new connection has shown no token yet: past their share, the oldest such one
  // goes, so connections that never send a valid request cannot keep the token's
  // holder out.
  if (unauthenticated.size() >= unauthenticatedShare()) {
    closeOldestUnauthenticated();
  } else if (connections >= maxConnections && !closeOldestIdle()) {
    // Every connection is busy: this one is told so and closed.
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
        "Retry-After: 1\r\nConnection: close\r\n\r\n{\"error\":\"too many connections\"}";
    beast::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(busy.data(), busy.size()), ignored);
    socket.close(ignored);
    return;
  }
  std::make_shared<HttpSession>(std::move(socket), *this)->start();
}

namespace {
// Sessions leave the lists before they go, so the oldest entry is alive.
bool closeOldest(std::list<std::weak_ptr<HttpSession>>& sessions) {
  if (sessions.empty()) return false;
  auto session = sessions.front().lock();
  if (!session) return false;
  session->close();
  return true;
}
}  // namespace

bool BrowserMode::Impl::closeOldestIdle() { return closeOldest(idle); }
bool BrowserMode::Impl::closeOldestUnauthenticated() { return closeOldest(unauthenticated); }

void BrowserMode::Impl::broadcast(std::shared_ptr<const std::string> message) {
  asio::post(ioc, [this, message = std::move(message)] {
    // Copy: a slow socket may close itself (and leave the set) while we iterate.
    auto targets = sockets;
    for (const auto& s : targets) s->send(message);
  });
}

void BrowserMode::Impl::emit(std::string_view event, const core::Json& payload) {
  core::Json message = {{"event", event}, {"payload", payload}};
  broadcast(std::make_shared<const std::string>(dumpJson(message)));
}

std::string BrowserMode::Impl::saveFileDialog(std::string_view title, std::string_view suggestedName,
                                              const std::vector<FileFilter>&) {
  auto dir = !opts.exportDir.empty() ? opts.exportDir : opts.exportDirProvider ? opts.exportDirProvider() : exportDir();
  auto path = reserveExportPath(dir, suggestedName);
  if (!path) {
    logging::Component("app").error("export path unavailable", {{"title", title}, {"err", path.error()}});
    return {};
  }
  logging::Component("app").info("export path chosen", {{"title", title}, {"path", *path}});
  return *path;
}

void BrowserMode::Impl::openURL(std::string_view url) {
  // Only web pages: the address may come from the cloud and must not start local programs.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    logging::Component("app").warn("refused to open a non-web address");
    return;
  }
  // The page lives in some browser we cannot reach: the terminal always gets the
  // address, and a desktop session also gets it opened.
  std::printf("Open this address in your browser: %.*s\n", static_cast<int>(url.size()), url.data());
  std::fflush(stdout);
  if (config::getenvTrimmed("DISPLAY").empty() && config::getenvTrimmed("WAYLAND_DISPLAY").empty()) return;
  auto opener = core::Process::start({.argv = {"xdg-open", std::string(url)}});
  if (!opener) return;
  std::thread([p = std::move(*opener)]() mutable { (void)p.wait(); }).detach();
}

void BrowserMode::Impl::quit() {
  asio::post(ioc, [this] {
    if (quitting.exchange(true)) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    if (signals) signals->cancel(ignored);
    for (const auto& s : std::set(sockets)) s->close();
    quitTimer.expires_after(kQuitGrace);
    quitTimer.async_wait([this](beast::error_code) { ioc.stop(); });
  });
}

bool BrowserMode::Impl::requestClose() {
  if (hooks.beforeClose && hooks.beforeClose(this)) return true;
  quit();
  return false;
}

BrowserMode::BrowserMode(const app::Bindings& bindings, Hooks hooks, ServeOptions opts)
    : impl_(std::make_shared<Impl>(bindings, std::move(hooks), std::move(opts))) {}

BrowserMode::~BrowserMode() {
  impl_->ioc.stop();
  impl_->pool.close(impl_->opts.shutdownReportEvery);
}

namespace {
// Half the descriptors the process may open, so files, the database and child
// processes keep theirs while connections flood in.
std::size_t connectionLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<std::size_t>(rl.rlim_cur / 2, 8, kMaxConnections);
}
}  // namespace

core::Status BrowserMode::listen() {
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->opts.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->maxConnections = connectionLimit();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) return core::failf("port {} is already in use", impl_->opts.port);
    return core::failf("listen on 127.0.0.1:{}: {}", impl_->opts.port, e.code().message());
  }
  impl_->token = core::randomHex(24);
  return {};
}

uint16_t BrowserMode::port() const { return impl_->port; }
const std::string& BrowserMode::token() const { return impl_->token; }
std::string BrowserMode::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void BrowserMode::run() {
  auto& s = *impl_;
  if (s.hooks.startup) s.hooks.startup(impl_.get());
  s.accept();
  s.ioc.run();
  // The hook cancels the application's context, which every operation runs
  // under; whatever they use stays until the last of them has returned.
  if (s.hooks.shutdown) s.hooks.shutdown(impl_.get());
  s.pool.close(s.opts.shutdownReportEvery);
}

bool BrowserMode::requestClose() { return impl_->requestClose(); }
void BrowserMode::quit() { impl_->quit(); }

void BrowserMode::closeOnSignals() {
  auto& s = *impl_;
  s.signals.emplace(s.ioc, SIGINT, SIGTERM);
  s.watchSignals();
}

core::Status serve(const app::Bindings& bindings, Hooks hooks, ServeOptions opts) {
  BrowserMode mode(bindings, std::move(hooks), std::move(opts));
  TRY(mode.listen());
  mode.closeOnSignals();  // before the address goes out: whoever reads it may signal at once
  std::printf("Velmora Live browser mode: open %s\n", mode.address().c_str());
  std::fflush(stdout);
  // The token is a credential: the log gets the address without it.
  logging::Component("app").info("browser mode listening",
                                 {{"address", "http://127.0.0.1:" + std::to_string(mode.port()) + "/"}});
  mode.run();
  return {};
}

}  // namespace shell::web
