// Load for the browser-mode benchmark: `web_load <port> <target> <token|-> <requests> <in flight>`
// sends POST <target> with the body "[]" over <in flight> keep-alive connections
// until <requests> have been answered, then prints "<seconds> <answered> <non-200>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Drives HTTP requests through several client chains on one thread and counts the outcomes. Each
// Client connects, then repeats write, read and count until the shared Run has no requests left to
// hand out. Handlers run only inside ioc.run(), so the counters need no lock, and main keeps Run
// alive until that call returns.
struct Run {
  tcp::endpoint server;
  std::string target, authorization;
  int remaining = 0, answered = 0, failed = 0;
};

// The shared pointer captured by each pending handler keeps the client alive; a chain that starts
// no further operation releases it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& ioc, Run& run) : stream_(ioc), run_(run) {}

  void start() {
    stream_.async_connect(run_.server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail();
      self->next();
    });
  }

 private:
  void next() {
    if (run_.remaining == 0) return;
    // A request is claimed before it is sent, so clients together never send more than asked: with
    // 10 requests and 4 clients, the tenth claim leaves 0 and each client stops at its next turn.
    --run_.remaining;
    req_ = {http::verb::post, run_.target, 11};
    req_.set(http::field::host, "127.0.0.1:" + std::to_string(run_.server.port()));
    if (!run_.authorization.empty()) req_.set(http::field::authorization, run_.authorization);
    req_.set(http::field::content_type, "application/json");
    req_.body() = "[]";
    // Derives Content-Length from the body, so it must follow the body assignment.
    req_.prepare_payload();
    http::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->res_ = {};
      http::async_read(self->stream_, self->buffer_, self->res_, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->fail();
        ++self->run_.answered;
        if (self->res_.result() != http::status::ok) ++self->run_.failed;
        self->next();
      });
    });
  }

  void fail() {
    // The claimed request is not handed back, so answered can end below the requested count.
    ++run_.failed;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  Run& run_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: web_load <port> <target> <token|-> <requests> <in flight>\n");
    return 2;
  }
  Run run;
  run.server = {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))};
  run.target = argv[2];
  if (std::string(argv[3]) != "-") run.authorization = std::string("Bearer ") + argv[3];
  run.remaining = std::atoi(argv[4]);
  int inflight = std::atoi(argv[5]);

  asio::io_context ioc{1};
  for (int i = 0; i < inflight; ++i) std::make_shared<Client>(ioc, run)->start();
  auto t0 = std::chrono::steady_clock::now();
  ioc.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.4f %d %d\n", seconds, run.answered, run.failed);
  return run.answered > 0 ? 0 : 1;
}
