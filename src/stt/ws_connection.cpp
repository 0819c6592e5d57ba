// WebSocket connection over Boost.Beast. One I/O thread per connection runs every
// asynchronous operation; the blocking calls post to it and wait for completion,
// so reads and writes from different tasks never touch the stream at once.
#include "stt/ws_connection.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace stt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// A one-shot completion that a blocking caller waits on.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::string failure;  // set instead of ec for failures described by us

  void finish(beast::error_code e, std::string text = {}) {
    std::lock_guard lock(mu);
    // The first result wins. When a timeout or a cancellation closes the socket, the interrupted
    // operation also reports an error later, and that must not replace the real cause.
    if (done) return;
    ec = e;
    failure = std::move(text);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers a finish() that ran before the caller began to wait; without it that
    // notification would be missed and the caller would block for good.
    cv.wait(lock, [&] { return done; });
  }
};

// Socket errors in the words the reconnect rule looks for.
std::string describe(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
      ec == http::error::partial_message)
    return "unexpected EOF";
  if (ec == net::error::connection_reset) return "connection reset by peer";
  if (ec == net::error::broken_pipe) return "broken pipe";
  // This is what a pending read or write reports after closeSocket(), and what a call made on a
  // closed connection returns.
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
    return "use of closed network connection";
  if (ec == net::error::connection_refused) return "connection refused";
  return ec.message();
}

std::string closeCodeText(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    // Other codes get no description, so 4001 is reported as just "websocket: close 4001".
    default: return "";
  }
}

}  // namespace

// Holds what does not depend on the stream type: the I/O thread, the timers and the state flags.
// StreamImpl adds the plain or TLS stream behind the virtual methods.
struct WSConnection::Impl {
  net::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending, for instance between two reads.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  net::steady_timer readTimer{ioc};
  net::steady_timer writeTimer{ioc};
  beast::flat_buffer readBuf;
  // Touched only on the I/O thread.
  bool readTimedOut = false, writeTimedOut = false, dialTimedOut = false, closed = false;
  // Written on the I/O thread and read by the thread that called dial().
  std::atomic<int> refusedStatus{0};  // the HTTP status of an upgrade the server refused
  PingHandler onPing;

  Impl() {
    // The thread starts before the derived stream exists. That works because dial() hands it no
    // work until the stream is built and configured.
    thread = std::thread([this] { ioc.run(); });
  }
  virtual ~Impl() { stopIO(); }

  // Derived streams call this first, so no handler runs while their members are destroyed.
  void stopIO() {
    work.reset();
    ioc.stop();
    // Must not run on the I/O thread, which cannot join itself. A second call, from the base
    // destructor after the derived one, finds nothing left to join.
    if (thread.joinable()) thread.join();
  }

  virtual tcp::socket& socket() = 0;
  virtual void startDial(const DialOptions& opts, const tcp::resolver::results_type& endpoints,
                         std::function<void(beast::error_code, std::string)> done) = 0;
  virtual void startRead(std::function<void(beast::error_code, bool binary)> done) = 0;
  virtual void startWrite(bool binary, net::const_buffer data, std::function<void(beast::error_code)> done) = 0;
  virtual websocket::close_reason closeReason() const = 0;

  template <class F>
  void runOnIO(F f) {
    // Runs f at once when already on the I/O thread, otherwise queues it there.
    net::dispatch(ioc, std::move(f));
  }

  void shutdown(tcp::socket::shutdown_type how) {
    beast::error_code ignored;
    socket().shutdown(how, ignored);
  }

  void closeSocket() {
    // Set before closing so that later reads and writes are refused without touching the socket.
    // Operations still pending end with operation_aborted.
    closed = true;
    beast::error_code ignored;
    socket().close(ignored);
  }

  void armReadTimer(TimePoint deadline) {
    // Moving the expiry cancels the earlier wait, so only the latest deadline counts.
    readTimer.expires_at(deadline);
    readTimer.async_wait([this](beast::error_code ec) {
      // An expiry already queued when the deadline was moved still arrives without an error.
      // Comparing with the current expiry detects this, and the old deadline is then ignored.
      if (ec || readTimer.expiry() > std::chrono::steady_clock::now()) return;
      // Only the reading direction ends, as a read deadline would.
      readTimedOut = true;
      // The shutdown makes a pending read end, and readFailure() reports that as a timeout because
      // the flag is already set.
      shutdown(tcp::socket::shutdown_receive);
    });
  }

  std::string readFailure(const beast::error_code& ec) const {
    // Checked first, since the shutdown after a deadline would otherwise show up as an unexpected
    // EOF.
    if (readTimedOut) return "i/o timeout";
    if (ec == websocket::error::closed) {
      auto reason = closeReason();
      int code = static_cast<int>(reason.code);
      // Code 1001 with the reason "restart" gives "websocket: close 1001 (going away): restart".
      std::string text = fmt::format("websocket: close {}{}", code, closeCodeText(code));
      if (!reason.reason.empty()) text += fmt::format(": {}", std::string_view(reason.reason.data(), reason.reason.size()));
      return text;
    }
    return describe(ec);
  }
};

namespace {

template <class WS>
struct StreamImpl final : WSConnection::Impl {
  // Declared before ws so that the stream, which is built on this context, is destroyed first.
  std::optional<ssl::context> tls;
  std::unique_ptr<WS> ws;
  http::response<http::string_body> upgradeAnswer;

  ~StreamImpl() override { stopIO(); }

  tcp::socket& socket() override { return beast::get_lowest_layer(*ws); }
  websocket::close_reason closeReason() const override { return ws->reason(); }

  void configure(const WSConnection::DialOptions& opts) {
    // Beast's own timeouts and keep-alive pings are switched off; the deadlines come from the
    // timers in this file.
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    std::string auth = opts.authorization;
    ws->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      if (!auth.empty()) req.set(http::field::authorization, auth);
    }));
    // Each write goes out as one frame instead of being split at the write buffer's size.
    ws->auto_fragment(false);
    // Beast calls this while a read is in progress, so pings are noticed only then; it sends the
    // pong itself. The handler runs on the I/O thread and must not call read() or write(), which
    // would block the very thread that has to complete them.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping && onPing) onPing(std::string_view(payload.data(), payload.size()));
    });
  }

  void startDial(const WSConnection::DialOptions& opts, const tcp::resolver::results_type& endpoints,
                 std::function<void(beast::error_code, std::string)> done) override {
    // The Host header names the port only when the address does: host "::1" with port "8080" gives
    // "[::1]:8080", without a port "[::1]".
    std::string hostHeader = opts.url.host.find(':') != std::string::npos ? "[" + opts.url.host + "]" : opts.url.host;
    if (!opts.url.port.empty()) hostHeader += ":" + opts.url.port;
    std::string target = opts.url.target();
    std::string sni = opts.url.host;
    // The stages follow one another as callbacks: connect, TLS for wss, then the WebSocket
    // upgrade. The first that fails calls done with its own text and ends the chain. The strings
    // are captured by value because these callbacks run after startDial() has returned.
    net::async_connect(socket(), endpoints, [this, done, hostHeader, target, sni](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return done(ec, fmt::format("dial tcp {}: connect: {}", hostHeader, describe(ec)));
      beast::error_code ignored;
      // Small messages are sent at once instead of being held back to be merged. A failure is
      // ignored, as the connection works without the option.
      socket().set_option(tcp::no_delay(true), ignored);
      auto upgrade = [this, done, hostHeader, target] {
        ws->async_handshake(upgradeAnswer, hostHeader, target, [this, done](beast::error_code ec) {
          if (ec && upgradeAnswer.result_int() != 0 && upgradeAnswer.result_int() != 101) {
            // Keeps a status such as 401 so that dial() can attach it to the error as
            // HandshakeRefused.
            refusedStatus = static_cast<int>(upgradeAnswer.result_int());
            return done(ec, fmt::format("websocket: bad handshake (HTTP {})", refusedStatus.load()));
          }
          done(ec, ec ? describe(ec) : std::string());
        });
      };
      // Decided at compile time, because a plain TCP socket has no TLS layer and this branch would
      // not compile for it.
      if constexpr (std::is_same_v<WS, websocket::stream<ssl::stream<tcp::socket>>>) {
        if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), sni.c_str()))
          return done(net::error::invalid_argument, "tls: cannot set server name");
        // Verifying the peer alone checks the certificate chain; this also requires the
        // certificate to match the host that was dialed.
        ws->next_layer().set_verify_callback(ssl::host_name_verification(sni));
        ws->next_layer().async_handshake(ssl::stream_base::client, [done, upgrade](beast::error_code ec) {
          if (ec) return done(ec, fmt::format("tls handshake: {}", describe(ec)));
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  }

  void startRead(std::function<void(beast::error_code, bool)> done) override {
    // Completes with one whole message, appended to readBuf, so read() has to empty the buffer
    // each time.
    ws->async_read(readBuf, [this, done](beast::error_code ec, std::size_t) { done(ec, ws->got_binary()); });
  }

  void startWrite(bool binary, net::const_buffer data, std::function<void(beast::error_code)> done) override {
    // The type applies to the next message started, so it is set before the write.
    ws->binary(binary);
    ws->async_write(data, [done](beast::error_code ec, std::size_t) { done(ec); });
  }
};

using PlainWS = websocket::stream<tcp::socket>;
using SecureWS = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

WSConnection::WSConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WSConnection::~WSConnection() {
  if (impl_) close();
}

core::Result<std::unique_ptr<WSConnection>> WSConnection::dial(const core::Context& ctx, const DialOptions& opts) {
  std::unique_ptr<Impl> impl;
  if (opts.url.secure()) {
    auto s = std::make_unique<StreamImpl<SecureWS>>();
    s->tls.emplace(ssl::context::tls_client);
    s->tls->set_default_verify_paths();
    s->tls->set_verify_mode(ssl::verify_peer);
    // The stream takes over the context's settings when it is created, so the verification mode
    // has to be set before this.
    s->ws = std::make_unique<SecureWS>(s->ioc, *s->tls);
    s->configure(opts);
    impl = std::move(s);
  } else {
    auto s = std::make_unique<StreamImpl<PlainWS>>();
    s->ws = std::make_unique<PlainWS>(s->ioc);
    s->configure(opts);
    impl = std::move(s);
  }

  // Shared with the callbacks, since some of them, such as that of an aborted operation, can still
  // run after dial() has returned.
  auto done = std::make_shared<Completion>();
  Impl* raw = impl.get();
  auto resolver = std::make_shared<tcp::resolver>(raw->ioc);
  auto timer = std::make_shared<net::steady_timer>(raw->ioc);
  raw->runOnIO([raw, resolver, timer, done, opts] {
    // One timer covers the lookup, the connection, the TLS handshake and the upgrade together.
    timer->expires_after(opts.handshakeTimeout);
    timer->async_wait([raw, resolver, done](beast::error_code ec) {
      if (ec) return;
      raw->dialTimedOut = true;
      resolver->cancel();
      // The resolver and the socket are both stopped because the timer does not know which stage
      // is pending.
      raw->closeSocket();
      done->finish(net::error::timed_out, "i/o timeout");
    });
    resolver->async_resolve(opts.url.host, opts.url.portOrDefault(),
                            [raw, done, opts, timer](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) {
                                timer->cancel();
                                return done->finish(ec, fmt::format("dial tcp: lookup {}: {}", opts.url.host, ec.message()));
                              }
                              raw->startDial(opts, results, [timer, done](beast::error_code ec, std::string text) {
                                timer->cancel();
                                done->finish(ec, std::move(text));
                              });
                            });
  });
  // The callback runs on the thread that requests the stop, or right here if that has already
  // happened, so it passes the work to the I/O thread. It is declared after impl and therefore
  // unregistered before impl is destroyed on a failed dial.
  std::stop_callback onCancel(ctx.token(), [raw, resolver, done] {
    raw->runOnIO([raw, resolver, done] {
      resolver->cancel();
      raw->closeSocket();
      done->finish(net::error::operation_aborted, "canceled");
    });
  });
  done->wait();
  if (done->ec) {
    // Once the context has ended, its own error is returned rather than the socket error that the
    // cancellation caused.
    if (ctx.done()) return core::fail(ctx.err().value_or(core::ErrCanceled()));
    std::string text = done->failure.empty() ? describe(done->ec) : done->failure;
    if (int status = raw->refusedStatus.load())
      return core::fail(core::Error::withPayload(std::move(text), HandshakeRefused{status}));
    return core::fail(std::move(text));
  }
  return std::unique_ptr<WSConnection>(new WSConnection(std::move(impl)));
}

void WSConnection::setPingHandler(PingHandler handler) {
  auto done = std::make_shared<Completion>();
  // The handler is replaced on the thread that calls it, so no lock is needed, and waiting ensures
  // that it is in place on return.
  impl_->runOnIO([this, done, h = std::move(handler)]() mutable {
    impl_->onPing = std::move(h);
    done->finish({});
  });
  done->wait();
}

void WSConnection::setReadDeadline(TimePoint deadline) {
  // Does not wait, but a read() called next from the same thread is queued behind it and so runs
  // under the new deadline.
  impl_->runOnIO([this, deadline] { impl_->armReadTimer(deadline); });
}

core::Result<WSConnection::Message> WSConnection::read() {
  auto done = std::make_shared<Completion>();
  Message msg;
  int closeCode = 0;
  // msg and closeCode are locals captured by reference. They stay valid because this call does not
  // return before finish(), which the callback therefore calls last.
  impl_->runOnIO([this, done, &msg, &closeCode] {
    if (impl_->closed) return done->finish(net::error::operation_aborted);
    // A timeout is final: setting a later deadline does not clear the flag, and further reads fail
    // at once.
    if (impl_->readTimedOut) return done->finish(net::error::timed_out, "i/o timeout");
    impl_->startRead([this, done, &msg, &closeCode](beast::error_code ec, bool binary) {
      if (!ec) {
        msg.binary = binary;
        msg.data = beast::buffers_to_string(impl_->readBuf.data());
        impl_->readBuf.consume(impl_->readBuf.size());
      } else if (ec == websocket::error::closed && !impl_->readTimedOut) {
        closeCode = static_cast<int>(impl_->closeReason().code);
      }
      done->finish(ec, ec ? impl_->readFailure(ec) : std::string());
    });
  });
  done->wait();
  if (done->ec) {
    std::string text = done->failure.empty() ? describe(done->ec) : done->failure;
    // The close code travels with the error so callers need not parse the text.
    if (closeCode) return core::fail(core::Error::withPayload(text, CloseFrameError{closeCode}));
    return core::fail(text);
  }
  return msg;
}

core::Status WSConnection::write(bool binary, std::string_view data, TimePoint deadline) {
  auto done = std::make_shared<Completion>();
  // data is only a view and is not copied; the caller's buffer has to stay unchanged until this
  // call returns.
  impl_->runOnIO([this, done, binary, data, deadline] {
    if (impl_->closed) return done->finish(net::error::operation_aborted);
    // A timed-out write may have sent part of a frame, so no further message can follow on this
    // connection.
    if (impl_->writeTimedOut) return done->finish(net::error::timed_out, "i/o timeout");
    // When the deadline passes just as the write completes, the timer's expiry and
    // the write's completion are queued together, in either order, and cancelling
    // the timer cannot stop an expiry already queued. So the expiry only acts from
    // the back of the queue, after a completion already there, and leaves the
    // socket alone once the write has finished.
    auto finished = std::make_shared<bool>(false);
    impl_->writeTimer.expires_at(deadline);
    impl_->writeTimer.async_wait([this, finished](beast::error_code ec) {
      if (ec || *finished) return;
      net::post(impl_->ioc, [this, finished] {
        if (*finished || impl_->closed) return;
        // Only the sending direction ends, as a write deadline would.
        impl_->writeTimedOut = true;
        impl_->shutdown(tcp::socket::shutdown_send);
      });
    });
    impl_->startWrite(binary, net::buffer(data.data(), data.size()), [this, done, finished](beast::error_code ec) {
      *finished = true;
      impl_->writeTimer.cancel();
      // The timeout text is used only if the write failed; a write that completed counts as a
      // success.
      done->finish(ec, ec && impl_->writeTimedOut ? "i/o timeout" : std::string());
    });
  });
  done->wait();
  if (done->ec) return core::fail(done->failure.empty() ? describe(done->ec) : done->failure);
  return {};
}

// Closes the socket directly, without sending a close frame. It can be called again, and a read()
// or write() blocked in another thread returns with an error.
void WSConnection::close() {
  auto done = std::make_shared<Completion>();
  impl_->runOnIO([this, done] {
    if (!impl_->closed) impl_->closeSocket();
    impl_->readTimer.cancel();
    impl_->writeTimer.cancel();
    done->finish({});
  });
  done->wait();
}

}  // namespace stt
