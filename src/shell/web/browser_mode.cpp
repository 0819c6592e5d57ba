// Browser mode over Boost.Beast: one I/O thread serves HTTP and the event
// WebSockets; each operation runs on its own worker thread and its answer is
// posted back to the connection.
#include "shell/web/browser_mode.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/wait_group.hpp"
#include "logging/logger.hpp"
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

constexpr std::size_t kMaxBody = 32 << 20;          // question packs and guides stay far below
constexpr std::size_t kMaxQueuedEvents = 4096;      // a client this far behind is dropped
constexpr auto kReadTimeout = std::chrono::seconds(60);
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

struct BrowserMode::Impl : Shell, std::enable_shared_from_this<BrowserMode::Impl> {
  Impl(const app::Bindings& b, Hooks h, ServeOptions o)
      : bindings(b), hooks(std::move(h)), opts(std::move(o)) {
    if (!opts.assets) opts.assets = [](std::string_view path) { return webassets::find(path); };
  }

  const app::Bindings& bindings;
  Hooks hooks;
  ServeOptions opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string token;
  uint16_t port = 0;
  std::set<std::shared_ptr<EventSocket>> sockets;  // touched on the I/O thread only
  core::WaitGroup inflight;
  std::optional<asio::signal_set> signals;
  asio::steady_timer quitTimer{ioc};
  std::atomic<bool> quitting{false};

  void accept();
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

// One events WebSocket: writes queued messages in order, reads only to notice the close.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(beast::tcp_stream stream, BrowserMode::Impl& srv) : ws_(std::move(stream)), srv_(srv) {}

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
    if (queue_.size() >= kMaxQueuedEvents) {
      logging::Component("app").warn("events client too slow; closing it");
      close();
      return;
    }
    queue_.push_back(std::move(message));
    if (open_ && queue_.size() == 1) writeNext();
  }

  void close() {
    srv_.sockets.erase(shared_from_this());
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

 private:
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
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->srv_.sockets.erase(self);
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  BrowserMode::Impl& srv_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;
};

// One HTTP connection: reads requests, answers assets at once and operations
// from a worker thread, hands /events over to an EventSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, BrowserMode::Impl& srv) : stream_(std::move(socket)), srv_(srv) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        Request req;
        req.keep_alive(false);  // the rest of the oversized body is never read
        self->send(errorResponse(http::status::payload_too_large, "request body too large", req));
        return;
      }
      if (ec) return;
      self->handle(self->parser_->release());
    });
  }

 private:
  void handle(Request req) {
    auto path = targetPath(sv(req.target()));
    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = sv(it->value());
    if (!hostAllowed(sv(req[http::field::host]), srv_.port) || !originAllowed(origin, srv_.port)) {
      return send(errorResponse(http::status::forbidden, "forbidden", req));
    }
    if (path == "/events") return openEvents(std::move(req));
    if (path.starts_with("/rpc/")) return callOperation(std::move(req), std::string(path.substr(5)));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = errorResponse(http::status::method_not_allowed, "method not allowed", req);
      res.set(http::field::allow, "GET, HEAD");
      return send(std::move(res));
    }
    return serveAsset(req, std::string(path));
  }

  void openEvents(Request req) {
    if (!websocket::is_upgrade(req)) return send(errorResponse(http::status::bad_request, "expected a WebSocket upgrade", req));
    if (!sameSecret(queryParam(sv(req.target()), "token"), srv_.token)) {
      return send(errorResponse(http::status::unauthorized, "missing or invalid token", req));
    }
    std::make_shared<EventSocket>(std::move(stream_), srv_)->accept(std::move(req));
  }

  void callOperation(Request req, std::string op) {
    if (req.method() != http::verb::post) {
      auto res = errorResponse(http::status::method_not_allowed, "method not allowed", req);
      res.set(http::field::allow, "POST");
      return send(std::move(res));
    }
    if (!bearerMatches(sv(req[http::field::authorization]), srv_.token)) {
      auto res = errorResponse(http::status::unauthorized, "missing or invalid token", req);
      res.set(http::field::www_authenticate, "Bearer");
      return send(std::move(res));
    }
    if (!srv_.bindings.has(op)) return send(rpcResponse(srv_.bindings.call(op, {}), req));
    stream_.expires_never();  // operations may take minutes (uploads)
    srv_.inflight.add();
    std::thread([self = shared_from_this(), keep = srv_.shared_from_this(), req = std::move(req),
                 op = std::move(op)]() mutable {
      auto res = rpcResponse(self->srv_.bindings.callText(op, req.body()), req);
      auto exec = self->stream_.get_executor();
      asio::post(exec, [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
      keep->inflight.done();
      self.reset();  // the connection goes before the server it points into
      keep.reset();
    }).detach();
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
  BrowserMode::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void BrowserMode::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed on quit
    std::make_shared<HttpSession>(std::move(socket), *this)->read();
    accept();
  });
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
  auto dir = opts.exportDir.empty() ? exportDir() : opts.exportDir;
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
  // Operations still running hold their own reference to the server.
  impl_->ioc.stop();
}

core::Status BrowserMode::listen() {
  try {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->opts.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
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
  if (s.hooks.shutdown) s.hooks.shutdown(impl_.get());
  if (!s.inflight.waitFor(std::chrono::seconds(30))) {
    logging::Component("app").warn("operations still running at shutdown");
  }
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
