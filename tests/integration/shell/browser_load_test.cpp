// The real binary in browser mode under load and hostile input on 127.0.0.1:
// descriptors running out, more slow calls than workers, bodies built to make a
// document far larger than their text, clients that hold connections without
// ever finishing a request, and a recordings folder whose links another program
// swaps. Client counts and waits are bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "storage/store.hpp"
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

// Connections that never finish a request: each sends `opening`, then one byte
// every quarter second, and connects again shortly after the server closes it.
class TricklingClients {
 public:
  TricklingClients(uint16_t port, int count, std::string opening)
      : endpoint_(asio::ip::make_address("127.0.0.1"), port), opening_(std::move(opening)) {
    for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<Client>(ioc_));
    for (auto& c : clients_) connect(*c);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TricklingClients() {
    ioc_.stop();
    thread_.join();
  }
  int open() const { return open_; }

 private:
  struct Client {
    explicit Client(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
    tcp::socket socket;
    asio::steady_timer timer;
    int generation = 0;  // handlers of an earlier connection of this client do nothing
    char in[512];
  };

  void connect(Client& c) {
    c.socket.async_connect(endpoint_, [this, &c, gen = c.generation](beast::error_code ec) {
      if (gen != c.generation) return;
      if (ec) return reconnect(c);
      ++open_;
      asio::async_write(c.socket, asio::buffer(opening_), [this, &c, gen](beast::error_code ec, std::size_t) {
        if (!ec && gen == c.generation) trickle(c);
      });
      watch(c);
    });
  }
  // Reads and drops what the server says, to notice when it closes the connection.
  void watch(Client& c) {
    c.socket.async_read_some(asio::buffer(c.in), [this, &c, gen = c.generation](beast::error_code ec, std::size_t) {
      if (gen != c.generation) return;
      if (!ec) return watch(c);
      --open_;
      reconnect(c);
    });
  }
  void trickle(Client& c) {
    c.timer.expires_after(250ms);
    c.timer.async_wait([this, &c, gen = c.generation](beast::error_code ec) {
      if (ec || gen != c.generation) return;
      asio::async_write(c.socket, asio::buffer("x", 1), [this, &c, gen](beast::error_code ec, std::size_t) {
        if (!ec && gen == c.generation) trickle(c);
      });
    });
  }
  void reconnect(Client& c) {
    ++c.generation;
    beast::error_code ignored;
    c.socket.close(ignored);
    c.socket = tcp::socket(ioc_);
    c.timer.expires_after(250ms);
    c.timer.async_wait([this, &c, gen = c.generation](beast::error_code ec) {
      if (!ec && gen == c.generation) connect(c);
    });
  }

  asio::io_context ioc_;
  tcp::endpoint endpoint_;
  std::string opening_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<int> open_{0};
  std::thread thread_;
};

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

  // Serves the calls of a database made here, one per audio path, with the
  // recordings folder in the home.
  void startWithRecordings(const std::vector<std::string>& audioPaths) {
    std::filesystem::create_directories(home.file("data"));
    std::filesystem::create_directories(home.file("recordings"));
    static core::Context bg;
    auto store = storage::OpenSQLite(home.file("data/velmora.sqlite")).value();
    auto project = store->CreateResearchBatch(bg, "P").value().ID;
    for (const auto& path : audioPaths) {
      auto call = store->StartCall(bg, project, "en").value();
      EXPECT_TRUE(store->SetCallAudioPath(bg, call, path));
      EXPECT_TRUE(store->FinalizeActiveCall(bg));
    }
    store->Close();
    start(std::nullopt, {{"DB_PATH", home.file("data/velmora.sqlite")}, {"RECORDINGS_DIR", home.file("recordings")}});
  }

  // One call on a connection of its own, given `limit` to answer.
  Reply rpc(const std::string& op, const std::string& body, std::chrono::milliseconds limit = 10s) {
    http::request<http::string_body> req{http::verb::post, "/rpc/" + op, 11};
    req.set(http::field::authorization, "Bearer " + token);
    req.body() = body;
    req.prepare_payload();
    return exchange(std::move(req), limit);
  }

  // A range of a call's recording.
  Reply media(int64_t call, const std::string& range, std::chrono::milliseconds limit = 10s) {
    http::request<http::string_body> req{http::verb::get,
                                         "/media/calls/" + std::to_string(call) + "/audio?token=" + token, 11};
    req.set(http::field::range, range);
    return exchange(std::move(req), limit);
  }

  Reply exchange(http::request<http::string_body> request, std::chrono::milliseconds limit) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(limit);
    Reply reply;
    auto req = std::make_shared<http::request<http::string_body>>(std::move(request));
    req->set(http::field::host, "127.0.0.1:" + std::to_string(port));
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
      if (ec) return;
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

// Bodies announced on routes that take none are refused from the header: the
// server's memory does not grow by the megabytes sent, and calls go on.
TEST_F(ServedBinary, ReadsNoBodyOnRoutesThatTakeNone) {
  start();
  const std::string body(5 << 20, 'b');
  auto before = procStatus(proc->pid(), "VmHWM");
  asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> clients;
  std::vector<std::string> heads;
  char sink[4096];
  for (int i = 0; i < 200; ++i) {
    heads.push_back(std::string(i % 2 ? "GET /" : "GET /no-such-page") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  }
  for (int i = 0; i < 200; ++i) {
    auto& c = *clients.emplace_back(std::make_unique<beast::tcp_stream>(ioc));
    c.expires_after(30s);
    c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&, i](beast::error_code ec) {
      if (ec) return;
      std::array<asio::const_buffer, 2> request{asio::buffer(heads[i]), asio::buffer(body)};
      asio::async_write(c, request, [](beast::error_code, std::size_t) {});
      // Until the server closes the connection (or the deadline passes).
      asio::async_read(c, asio::buffer(sink), [](beast::error_code, std::size_t) {});
    });
  }
  ioc.run();
  auto grownKiB = procStatus(proc->pid(), "VmHWM") - before;
  EXPECT_LT(grownKiB, 64 << 10) << "200 refused 5 MB bodies grew the peak by " << grownKiB / 1024 << " MiB";
  EXPECT_EQ(rpc("AppVersion", "[]").status, 200);
}

// Hundreds of connections that never finish a request, each reconnecting when
// closed, hold at most their share of the slots: calls with the token still
// find one and are answered.
TEST_F(ServedBinary, CallsFindASlotAmongConnectionsThatNeverFinish) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  TricklingClients bodies(port, 300, "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n");
  TricklingClients heads(port, 50, "GET / HTTP/1.1\r\n" + host + "X-Slow: ");
  for (int i = 0; i < 200 && bodies.open() + heads.open() < 300; ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(1s);  // the last of them reach the server

  constexpr int kCalls = 40;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) answered += rpc("AppVersion", "[]", 1s).status == 200;
  EXPECT_GE(answered, kCalls * 95 / 100);
}

// A link in the recordings folder that another program keeps pointing in and out
// of the folder, while the player reads ranges through it: not one byte of the
// file outside is ever served.
TEST_F(ServedBinary, ServesNoByteFromOutsideWhileALinkIsSwapped) {
  const std::string rec = home.file("recordings");
  startWithRecordings({rec + "/flip.ogg", rec + "/flipdir/call.ogg"});
  std::string inside(64 << 10, '\0');
  for (std::size_t i = 0; i < inside.size(); ++i) inside[i] = static_cast<char>('a' + i % 26);
  home.write("recordings/real/call.ogg", inside);
  home.write("outside/call.ogg", std::string(inside.size(), 'Z'));

  struct Case {
    const char* name;
    int64_t call;
    std::string link, in, out;
    bool servesSome;  // a folder link is followed; the file link itself never is
  } cases[] = {
      {"file link", 1, rec + "/flip.ogg", rec + "/real/call.ogg", home.file("outside/call.ogg"), false},
      {"folder link", 2, rec + "/flipdir", rec + "/real", home.file("outside"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      for (int i = 0; !stop; ++i) {
        auto next = c.link + ".next";
        ::unlink(next.c_str());
        ASSERT_EQ(::symlink((i % 2 ? c.out : c.in).c_str(), next.c_str()), 0);
        ASSERT_EQ(::rename(next.c_str(), c.link.c_str()), 0);
      }
    });
    int served = 0, foreign = 0;
    for (int i = 0; i < 300; ++i) {
      auto first = (i * 997) % (inside.size() - 1024);
      auto r = media(c.call, "bytes=" + std::to_string(first) + "-" + std::to_string(first + 1023));
      if (r.status != 206) continue;
      ++served;
      foreign += r.body != inside.substr(first, 1024);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(foreign, 0) << "ranges of " << served << " served were not the recording's own bytes";
    if (c.servesSome) {
      EXPECT_GT(served, 0);
    }
  }
}

// The same folder link swapped to one where the recording is a FIFO: opening it
// never waits for a writer, so operations keep answering and no worker is left
// waiting when the server is asked to end.
TEST_F(ServedBinary, KeepsAnsweringWhileARecordingIsSwappedForAFifo) {
  const std::string rec = home.file("recordings");
  startWithRecordings({rec + "/flipdir/call.ogg"});
  home.write("recordings/real/call.ogg", std::string(64 << 10, 'a'));
  std::filesystem::create_directories(rec + "/fifo");
  ASSERT_EQ(::mkfifo((rec + "/fifo/call.ogg").c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      auto next = rec + "/flipdir.next";
      ::unlink(next.c_str());
      ASSERT_EQ(::symlink((rec + (i % 2 ? "/fifo" : "/real")).c_str(), next.c_str()), 0);
      ASSERT_EQ(::rename(next.c_str(), (rec + "/flipdir").c_str()), 0);
    }
  });
  std::vector<std::thread> players;
  for (int p = 0; p < 8; ++p) {
    players.emplace_back([&] {
      for (int i = 0; i < 40 && !stop; ++i) media(1, "bytes=0-1023", 5s);
    });
  }
  for (int i = 0; i < 10; ++i) {
    auto r = rpc("AppVersion", "[]", 5s);
    EXPECT_EQ(r.status, 200) << "call " << i << ": " << r.body;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : players) t.join();
  swapper.join();

  proc->kill(SIGTERM);
  auto [ended, cancel] = core::withTimeout(core::Context(), 10s);
  auto st = proc->wait(ended);
  EXPECT_TRUE(st && st->success()) << "the server did not end: a worker still waits to open the FIFO";
  proc.reset();
}

// Players that ask for a whole 10 MB recording and stop reading after the status
// line: the server holds a piece per connection, not the recording.
TEST_F(ServedBinary, HoldsLittleForPlayersThatStopReading) {
  startWithRecordings({home.file("recordings/call.ogg")});
  home.write("recordings/call.ogg", std::string(10 << 20, 'a'));
  auto before = procStatus(proc->pid(), "VmHWM");
  asio::io_context ioc;
  std::vector<tcp::socket> players;
  const std::string request = "GET /media/calls/1/audio?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nRange: bytes=0-\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    auto& s = players.emplace_back(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    char status[12];
    asio::read(s, asio::buffer(status));
    ASSERT_EQ(std::string(status, sizeof status), "HTTP/1.1 206");
  }
  auto grownKiB = procStatus(proc->pid(), "VmHWM") - before;
  EXPECT_LT(grownKiB, 32 << 10) << "40 players grew the peak by " << grownKiB / 1024 << " MiB";
  EXPECT_EQ(rpc("AppVersion", "[]").status, 200);
}

}  // namespace
