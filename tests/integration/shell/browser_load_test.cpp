// The real binary in browser mode under load and hostile input on 127.0.0.1:
// descriptors running out, more slow calls than workers, and bodies built to
// make a document far larger than their text. Request counts are bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;  // 0: no answer in time
  std::string body;
};

// A kilobyte figure from /proc/<pid>/status ("VmHWM", "Threads", ...).
long procStatus(pid_t pid, std::string_view key) {
  auto text = core::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = text.find(std::string(key) + ":");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 1));
}

// velmora-live --serve in a private home, optionally under a descriptor limit.
class ServedBinary : public ::testing::Test {
 protected:
  void start(std::optional<int> nofile = std::nullopt, std::map<std::string, std::optional<std::string>> vars = {}) {
    vars.insert({{"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"HOME", home.path()},
                 {"LOG_DIR", home.file("logs")},
                 {"XDG_DATA_HOME", home.file("data")},
                 {"XDG_CONFIG_HOME", home.file("config")}});
    env.emplace(vars);
    std::vector<std::string> argv = {VELMORA_LIVE_BINARY, "--serve", "--port", "0"};
    if (nofile) argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(*nofile)});
    auto p = core::Process::start({.argv = argv,
                                   .workDir = home.path(),
                                   .stdoutTo = core::Output::file(home.file("stdout.txt")),
                                   .stderrTo = core::Output::file(home.file("stderr.txt"))});
    ASSERT_TRUE(p) << p.error().message();
    proc.emplace(std::move(*p));
    for (int i = 0; i < 400 && token.empty(); ++i) {
      auto out = core::readFile(home.file("stdout.txt")).value_or("");
      auto at = out.find("token=");
      if (at != std::string::npos && out.size() >= at + 6 + 48) {
        auto colon = out.rfind(':', at);
        port = static_cast<uint16_t>(std::stoi(out.substr(colon + 1)));
        token = out.substr(at + 6, 48);
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(token.empty()) << "browser mode never printed its address";
  }

  ~ServedBinary() override {
    if (!proc) return;
    proc->kill(SIGTERM);
    auto st = proc->wait();
    EXPECT_TRUE(st && st->success()) << (st ? st->text() : st.error().message())
                                     << core::readFile(home.file("stderr.txt")).value_or("");
  }

  // One call on a connection of its own, given `limit` to answer.
  Reply rpc(const std::string& op, const std::string& body, std::chrono::seconds limit = 10s) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);
    Reply reply;
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
      if (ec) return;
      auto req = std::make_shared<http::request<http::string_body>>(http::verb::post, "/rpc/" + op, 11);
      req->set(http::field::host, "127.0.0.1:" + std::to_string(port));
      req->set(http::field::authorization, "Bearer " + token);
      req->body() = body;
      req->prepare_payload();
      http::async_write(stream, *req, [&, req](beast::error_code ec, std::size_t) {
        if (ec) return;
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto res = std::make_shared<http::response<http::string_body>>();
        http::async_read(stream, *buffer, *res, [&, buffer, res](beast::error_code ec, std::size_t) {
          if (!ec) reply = {static_cast<int>(res->result_int()), res->body()};
        });
      });
    });
    ioc.run();
    return reply;
  }

  testsupport::TempDir home;
  std::optional<testsupport::EnvGuard> env;
  std::optional<core::Process> proc;
  uint16_t port = 0;
  std::string token;
};

// More idle connections than the process has descriptors: the oldest idle ones
// are closed to make room and calls keep being answered.
TEST_F(ServedBinary, KeepsAnsweringWhenIdleConnectionsExhaustDescriptors) {
  start(64);
  asio::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 150; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  for (int round = 0; round < 3; ++round) {
    auto r = rpc("AppVersion", "[]");
    EXPECT_EQ(r.status, 200) << "round " << round << ": " << r.body;
  }
}

// More slow calls than workers and queue: the surplus is refused at once with a
// clear answer, the thread count stays bounded, and every accepted call is answered.
TEST_F(ServedBinary, RefusesCallsBeyondItsWorkersWithAClearAnswer) {
  // A cloud that takes connections and never answers: each device login waits.
  asio::io_context cloudIoc;
  tcp::acceptor cloud(cloudIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cloud.listen(1024);
  ::fcntl(cloud.native_handle(), F_SETFD, FD_CLOEXEC);  // closing it here must close it for good
  auto cloudPort = std::to_string(cloud.local_endpoint().port());
  start(std::nullopt, {{"VELMORA_LOCAL_HOST", "local_" + cloudPort + "|" + cloudPort}});

  constexpr int kCalls = 120;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    replies.push_back(std::async(std::launch::async, [this] { return rpc("StartVelmoraDeviceFlow", "[]", 60s); }));
  }
  // Refusals come back at once; the accepted calls wait on the silent cloud.
  std::vector<Reply> refused;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<bool> seen(kCalls, false);
  while (refused.size() < kCalls - 80 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kCalls; ++i) {
      if (seen[i] || replies[i].wait_for(10ms) != std::future_status::ready) continue;
      seen[i] = true;
      refused.push_back(replies[i].get());
    }
  }
  ASSERT_EQ(refused.size(), kCalls - 80u) << "calls beyond 16 running and 64 waiting are refused";
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"too many operations in progress; try again shortly"})");
  }
  EXPECT_LE(procStatus(proc->pid(), "Threads"), 30) << "workers are a fixed pool";

  // The cloud goes away: the waiting calls fail and every one is answered.
  cloud.close();
  for (int i = 0; i < kCalls; ++i) {
    if (seen[i]) continue;
    auto r = replies[i].get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, ::testing::StartsWith(R"({"error":)"));
  }
  EXPECT_EQ(rpc("AppVersion", "[]").status, 200);
}

// Bodies of many tiny values would each become a document tens of times their
// size: they are refused before parsing, and the peak memory stays a small
// multiple of the bodies in flight.
TEST_F(ServedBinary, PeakMemoryStaysASmallMultipleOfTheBodies) {
  start();
  std::string zeros = "[0";
  zeros.reserve(4 << 20);
  while (zeros.size() < (4 << 20) - 2) zeros += ",0";
  zeros += "]";
  auto before = procStatus(proc->pid(), "VmHWM");

  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return rpc("UpdateCallProfile", "[1," + zeros + "]"); }));
  }
  for (auto& f : replies) {
    auto r = f.get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"UpdateCallProfile: arguments are not valid JSON: JSON holds more than 65536 values"})");
  }
  auto grownKiB = procStatus(proc->pid(), "VmHWM") - before;
  EXPECT_LT(grownKiB, 4 * 3 * (4 << 10)) << "four 4 MiB bodies grew the peak by " << grownKiB / 1024 << " MiB";

  // A body announced beyond the limit is answered before it is sent.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer("POST /rpc/UpdateCallProfile HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " +
                              std::to_string(7 << 20) + "\r\n\r\n"));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), R"({"error":"request body too large"})");
}

}  // namespace
