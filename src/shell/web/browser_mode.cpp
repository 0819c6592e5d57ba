// Browser mode over Boost.Beast: one I/O thread serves HTTP and the event
// WebSockets; operations run on a bounded pool of workers and their answers are
// posted back to the connection. Any program of the user can reach the port, so
// everything a client controls is bounded: open connections, calls in flight,
// body size, and the bytes waiting on each event socket.
#include "shell/web/browser_mode.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "logging/logger.hpp"
#include "shell/operation_pool.hpp"
#include "shell/web/export_dir.hpp"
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
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kQuitGrace = std::chrono::milliseconds(500);  // lets the answer to a quit request go out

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
// from a worker thread, hands /events over to an EventSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, BrowserMode::Impl& srv) : stream_(std::move(socket)), slot_(srv), srv_(srv) {}
  ~HttpSession() { leaveIdle(); }

  // The header first: a request refused for its token, Origin, Host, path or method
  // is answered before a byte of its body is read, so only the token's holder can
  // make the server buffer a body.
  void read() {
    parser_.emplace();
    // The limit is applied once the header has passed, so a refusal comes first. Not
    // boost::none: this Beast compares a Content-Length against an empty limit as larger.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kReadTimeout);
    // Waiting for a request: the first to be closed when connections run short.
    idleAt_ = srv_.idle.insert(srv_.idle.end(), weak_from_this());
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->leaveIdle();
      if (ec) return;
      if (auto refused = self->refusal(self->parser_->get())) {
        if (!self->parser_->is_done()) refused->keep_alive(false);  // its body is never read
        return self->send(std::move(*refused));
      }
      if (auto length = self->parser_->content_length(); length && *length > kMaxBody)
        return self->tooLarge();
      self->parser_->body_limit(kMaxBody);  // a chunked body is counted as it arrives
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) return self->tooLarge();
        if (ec) return;
        self->handle(self->parser_->release());
      });
    });
  }

  // Closes a connection that waits for its next request, to make room for a new one.
  void closeIdle() {
    leaveIdle();
    beast::error_code ignored;
    stream_.socket().close(ignored);
    slot_.release();
  }

 private:
  void leaveIdle() {
    if (idleAt_) srv_.idle.erase(*std::exchange(idleAt_, std::nullopt));
  }

  void tooLarge() {
    Request req;
    req.keep_alive(false);  // the rest of the body is never read
    send(errorResponse(http::status::payload_too_large, "request body too large", req));
  }

  // What a request is refused with, decided from its header alone.
  std::optional<Response> refusal(const Request& req) const {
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
    if (req.method() != http::verb::get && req.method() != http::verb::head) return wrongMethod("GET, HEAD");
    return std::nullopt;
  }

  // A request that passed `refusal`, with its body.
  void handle(Request req) {
    auto path = targetPath(sv(req.target()));
    if (path == "/events") return std::make_shared<EventSocket>(std::move(stream_), std::move(slot_), srv_)->accept(std::move(req));
    if (path.starts_with("/rpc/")) return callOperation(std::move(req), std::string(path.substr(5)));
    return serveAsset(req, std::string(path));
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
    stream_.expires_after(kReadTimeout);
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive() || self->srv_.quitting) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  ConnectionSlot slot_;
  BrowserMode::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::list<std::weak_ptr<HttpSession>>::iterator> idleAt_;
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
      closeOldestIdle();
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
  if (connections >= maxConnections && !closeOldestIdle()) {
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
  std::make_shared<HttpSession>(std::move(socket), *this)->read();
}

bool BrowserMode::Impl::closeOldestIdle() {
  if (idle.empty()) return false;
  // Sessions leave the list before they go, so the oldest entry is alive.
  auto session = idle.front().lock();
  if (!session) return false;
  session->closeIdle();
  return true;
}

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
