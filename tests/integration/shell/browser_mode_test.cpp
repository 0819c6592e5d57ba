// Browser mode over real HTTP and WebSocket connections on 127.0.0.1: the wire
// contract (answers and status codes), the event socket, the close rule, saves
// into the export directory, and the binary's fall-back when there is no display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <optional>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "events/payloads.hpp"
#include "shell/web/browser_mode.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

const webassets::Asset kPage{"/index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>"};

struct Reply {
  int status = 0;
  std::string body;
  std::string header(std::string_view) const;
};

// One running browser-mode server over a real App, with the hooks main() installs.
class Served : public ::testing::Test {
 protected:
  Served()
      : bindings(app::makeBindings(application)),
        mode(bindings,
             {.startup = [this](app::Shell* s) { application.startup(s), started.set_value(s); },
              .shutdown = [this](app::Shell*) { application.shutdown(); },
              .beforeClose = [this](app::Shell*) { return application.beforeClose(); }},
             {.exportDir = exports.path(),
              .assets = [](std::string_view p) { return p == "/" ? &kPage : nullptr; },
              .shutdownReportEvery = std::chrono::milliseconds(20)}) {
    // An operation that runs on after its context is cancelled, as one finishing a write would.
    bindings.addHandler("FinishAfterCancel", [this](const core::Json&) {
      slowStarted.set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      application.ctx().wait(lock, cv, [] { return false; });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      slowSawRunReturn = runReturned.load();
      return app::CallResult::value("null");
    });
    auto st = mode.listen();
    EXPECT_TRUE(st) << st.error().message();
    runner = std::thread([this] {
      mode.run();
      runReturned = true;
    });
    shell = started.get_future().get();
  }
  ~Served() override {
    mode.quit();
    runner.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(mode.port()); }

  Reply request(http::verb verb, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host());
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {static_cast<int>(res.result_int()), res.body()};
  }

  Reply rpc(const std::string& op, const std::string& body) {
    return request(http::verb::post, "/rpc/" + op, body, {{"Authorization", "Bearer " + mode.token()}});
  }

  // An events socket opened with the run's token.
  std::unique_ptr<websocket::stream<tcp::socket>> openEvents(asio::io_context& ioc) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
    ws->handshake(host(), "/events?token=" + mode.token());
    return ws;
  }

  static std::string readText(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  testsupport::TempDir exports;
  app::App application;
  app::Bindings bindings;
  shell::web::BrowserMode mode;
  std::promise<app::Shell*> started;
  app::Shell* shell = nullptr;
  std::atomic<bool> runReturned{false};
  std::promise<void> slowStarted;
  std::optional<bool> slowSawRunReturn;
  std::thread runner;
};

TEST_F(Served, AnswersOperationsWithTheirJSON) {
  auto r = rpc("AppVersion", "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nlohmann::json({{"result", application.AppVersion()}}).dump());

  auto page = request(http::verb::get, "/?token=" + mode.token(), "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPage.body);
}

TEST_F(Served, RefusesWhatItMustNotAnswer) {
  const std::string bearer = "Bearer " + mode.token();
  const std::string self = "http://" + host();
  struct Case {
    const char* name;
    http::verb verb;
    std::string target, body;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;  // expected {"error"} text; empty: not checked
  };
  std::vector<Case> cases = {
      {"unknown operation", http::verb::post, "/rpc/NoSuchOperation", "[]", {{"Authorization", bearer}}, 404,
       R"(unknown operation "NoSuchOperation")"},
      {"too many arguments", http::verb::post, "/rpc/AppVersion", "[1]", {{"Authorization", bearer}}, 400,
       "AppVersion: expected 0 argument(s), got 1"},
      {"body not JSON", http::verb::post, "/rpc/AppVersion", "[", {{"Authorization", bearer}}, 400,
       "AppVersion: arguments are not valid JSON: "},
      {"failing operation", http::verb::post, "/rpc/SynthesizeHypothesesFromNotes", "[\"notes\"]",
       {{"Authorization", bearer}}, 200, "hypothesis synthesis is removed"},
      {"nested too deep", http::verb::post, "/rpc/UpdateCallProfile",
       std::string(100'000, '[') + std::string(100'000, ']'), {{"Authorization", bearer}}, 400,
       "UpdateCallProfile: arguments are not valid JSON: JSON nested deeper than 64 levels"},
      {"no token", http::verb::post, "/rpc/AppVersion", "[]", {}, 401, "missing or invalid token"},
      {"wrong token", http::verb::post, "/rpc/AppVersion", "[]", {{"Authorization", "Bearer x" + mode.token().substr(1)}},
       401, "missing or invalid token"},
      {"token in the wrong scheme", http::verb::post, "/rpc/AppVersion", "[]", {{"Authorization", mode.token()}}, 401,
       "missing or invalid token"},
      {"foreign origin", http::verb::post, "/rpc/AppVersion", "[]",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403, "forbidden"},
      {"foreign host", http::verb::post, "/rpc/AppVersion", "[]", {{"Authorization", bearer}, {"Host", "evil.example"}},
       403, "forbidden"},
      {"own origin", http::verb::post, "/rpc/AppVersion", "[]", {{"Authorization", bearer}, {"Origin", self}}, 200, ""},
      {"operation by GET", http::verb::get, "/rpc/AppVersion", "", {{"Authorization", bearer}}, 405, ""},
      {"missing asset", http::verb::get, "/nothing-here.js", "", {}, 404, ""},
      {"events without upgrade", http::verb::get, "/events?token=" + mode.token(), "", {}, 400, ""},
  };
  for (const auto& c : cases) {
    auto r = request(c.verb, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << c.name << ": " << r.body;
      EXPECT_THAT(body.value("error", ""), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

// A refused request is answered from its header alone: the answer comes although
// the announced body (larger than any the server takes) is never sent, and the
// connection then ends, so no refused body is ever read or kept. Only an
// operation call with the token takes a body at all.
TEST_F(Served, RefusesFromTheHeaderBeforeAnyBodyArrives) {
  const std::string bearer = "Authorization: Bearer " + mode.token() + "\r\n";
  const std::string large = "Content-Length: " + std::to_string(64 << 20) + "\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string requestLine, headers;
    int status;
  };
  std::vector<Case> cases = {
      {"no token", "POST /rpc/AppVersion", large, 401},
      {"wrong token", "POST /rpc/AppVersion", "Authorization: Bearer nope\r\n" + large, 401},
      {"foreign origin", "POST /rpc/AppVersion", bearer + "Origin: http://evil.example\r\n" + large, 403},
      {"token, but too large", "POST /rpc/AppVersion", bearer + large, 413},
      {"page with a body", "GET /", large, 400},
      {"unknown path with a chunked body", "GET /nothing-here.js", "Transfer-Encoding: chunked\r\n", 400},
      {"HEAD with a body", "HEAD /", large, 400},
      {"events with a body", "GET /events?token=" + mode.token(), upgrade + large, 400},
      {"recording with the token and a body", "GET /media/calls/1/audio", bearer + large, 400},
      {"page by POST", "POST /", large, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
    stream.expires_after(std::chrono::seconds(5));
    std::string head = c.requestLine + " HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n";
    asio::write(stream, asio::buffer(head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(static_cast<int>(res.result_int()), c.status) << res.body();
    EXPECT_FALSE(res.keep_alive());
    char byte;
    stream.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the connection ends instead of waiting for the body";
  }
}

// A connection that has not shown the token gets a few seconds for its whole
// request head, however it trickles in.
TEST_F(Served, ClosesAConnectionWhoseHeadTricklesIn) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  beast::error_code ec;
  while (!ec && std::chrono::steady_clock::now() < until) {
    asio::write(s, asio::buffer("X-Slow: 1\r\n"), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(ec) << "still open after 20 s of trickling";
  EXPECT_EQ(rpc("AppVersion", "[]").status, 200);
}

TEST_F(Served, EventsSocketNeedsTokenAndOwnOrigin) {
  const std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                      {"Upgrade", "websocket"},
                                                      {"Sec-WebSocket-Version", "13"},
                                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto [target, origin, status] : {std::tuple<std::string, std::string, int>{"/events", "", 401},
                                        {"/events?token=nope", "", 401},
                                        {"/events?token=" + mode.token(), "http://evil.example", 403},
                                        {"/events?token=" + mode.token(), "http://" + host(), 101}}) {
    auto headers = upgrade;
    if (!origin.empty()) headers["Origin"] = origin;
    if (status == 101) {
      // A successful upgrade answers 101 and then speaks WebSocket; the handshake alone is checked.
      asio::io_context ioc;
      websocket::stream<tcp::socket> ws(ioc);
      beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
      ws.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
      beast::error_code ec;
      ws.handshake(host(), target, ec);
      EXPECT_FALSE(ec) << target << ": " << ec.message();
      continue;
    }
    EXPECT_EQ(request(http::verb::get, target, "", headers).status, status) << target << " " << origin;
  }
}

TEST_F(Served, DeliversEventsWithTheirExactPayload) {
  asio::io_context ioc;
  auto ws = openEvents(ioc);
  application.emitError("UpdateCallProfile: call id is required");
  application.emitSessionNotice("stt", false, "ignored when not down");
  application.emit(events::kCaptureStatus, events::CaptureStatusPayload{"Stopped", "16kHz mono PCM", "Idle", 0, ""});
  EXPECT_EQ(readText(*ws),
            R"({"event":"transcription:error","payload":{"message":"UpdateCallProfile: call id is required"}})");
  EXPECT_EQ(readText(*ws), R"({"event":"session:notice","payload":{"kind":"stt","down":false}})");
  EXPECT_EQ(readText(*ws),
            R"({"event":"capture:status","payload":{"sourceLabel":"Stopped","sampleRate":"16kHz mono PCM","sttStatus":"Idle","latencyMs":0}})");
}

TEST_F(Served, CloseIsRefusedOncePerAttemptWhileASessionCaptures) {
  asio::io_context ioc;
  auto ws = openEvents(ioc);
  app::AppTestAccess::setCapturing(application, true);
  EXPECT_TRUE(mode.requestClose());
  EXPECT_TRUE(mode.requestClose());
  application.emitError("marker");  // everything emitted before it has arrived once this does

  std::vector<std::string> got;
  for (std::string text; (text = readText(*ws)).find("marker") == std::string::npos;) got.push_back(text);
  const std::string blocked = R"({"event":"recording:exit-blocked","payload":{"message":"Recording in progress"}})";
  EXPECT_EQ(got, (std::vector<std::string>{blocked, blocked}));

  // Without capture the close goes through and the server stops.
  app::AppTestAccess::setCapturing(application, false);
  EXPECT_FALSE(mode.requestClose());
  runner.join();
  runner = std::thread([] {});
}

// A client that stops reading its events is dropped once the bytes waiting for
// it pass the bound; the application goes on.
TEST_F(Served, DropsAnEventsClientThatStopsReading) {
  asio::io_context ioc;
  auto ws = openEvents(ioc);
  const nlohmann::json large = {{"message", std::string(64 * 1024, 'e')}};
  for (int i = 0; i < 1000; ++i) shell->emit("test:large", large);
  application.emitError("marker");

  int received = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    ws->read(buffer, ec);
    if (ec || beast::buffers_to_string(buffer.data()).find("marker") != std::string::npos) break;
    ++received;
  }
  EXPECT_TRUE(ec) << "the client was never dropped";
  EXPECT_LT(received, 1000);
  EXPECT_EQ(rpc("AppVersion", "[]").status, 200);
}

// Shutdown cancels the operations still running and returns only after the last
// has returned: the bindings and the application they use outlive every call.
TEST_F(Served, ShutdownWaitsForOperationsItCancelled) {
  asio::io_context ioc;
  tcp::socket caller(ioc);
  caller.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
  asio::write(caller, asio::buffer("POST /rpc/FinishAfterCancel HTTP/1.1\r\nHost: " + host() +
                                   "\r\nAuthorization: Bearer " + mode.token() + "\r\nContent-Length: 2\r\n\r\n[]"));
  slowStarted.get_future().wait();
  mode.quit();
  runner.join();
  runner = std::thread([] {});
  ASSERT_TRUE(slowSawRunReturn.has_value()) << "run() returned while the operation still ran";
  EXPECT_FALSE(*slowSawRunReturn);
}

// Operations held up for long (as by a cloud that does not answer) leave the others
// answering: a page opened meanwhile still finds the capture and its call.
TEST_F(Served, AnswersWhileOtherOperationsHang) {
  constexpr int kHung = 8;
  std::latch entered(kHung);
  std::promise<void> release;
  auto released = release.get_future().share();
  bindings.addHandler("HangsUntilReleased", [&](const core::Json&) {
    entered.count_down();
    released.wait();
    return app::CallResult::value("null");
  });
  asio::io_context ioc;
  std::vector<tcp::socket> callers;
  for (int i = 0; i < kHung; ++i) {
    auto& caller = callers.emplace_back(ioc);
    caller.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
    asio::write(caller, asio::buffer("POST /rpc/HangsUntilReleased HTTP/1.1\r\nHost: " + host() +
                                     "\r\nAuthorization: Bearer " + mode.token() + "\r\nContent-Length: 2\r\n\r\n[]"));
  }
  entered.wait();
  for (const char* op : {"IsCaptureActive", "GetActiveCall", "GetCaptureStatus"}) EXPECT_EQ(rpc(op, "[]").status, 200) << op;
  release.set_value();
  for (auto& caller : callers) {
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(caller, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
}

TEST_F(Served, SavesIntoTheExportDirectoryUnderFreshNames) {
  auto* s = shell;
  EXPECT_EQ(s->saveFileDialog("Export audio", "call_3.ogg", {}), exports.file("call_3.ogg"));
  EXPECT_EQ(s->saveFileDialog("Export audio", "call_3.ogg", {}), exports.file("call_3 (2).ogg"));
  // The suggestion is only ever a name inside the export directory.
  EXPECT_EQ(s->saveFileDialog("Export", "../../etc/passwd", {}), exports.file("passwd"));
  EXPECT_EQ(s->saveFileDialog("Export", "..", {}), exports.file("export"));
}

// The interface is told which interview does not exist, in its own words.
TEST(InterviewsByID, ContinuingOneThatDoesNotExistSaysSo) {
  testsupport::TempDir dir;
  testsupport::EnvGuard env{{{"DB_PATH", dir.file("velmora.sqlite")}, {"RECORDINGS_DIR", dir.file("recordings")}}};
  (void)storage::OpenSQLite(dir.file("velmora.sqlite")).value()->Close();
  app::App application;
  auto bindings = app::makeBindings(application);
  auto r = bindings.callText("ContinueInterruptedInterview", "[999999]");
  EXPECT_EQ(r.kind, app::CallResult::Kind::Failed);
  EXPECT_EQ(r.error, "No interview 999999");
}

// The real binary in a private home, its stdout read line by line.
class ProcessEntry : public ::testing::Test {
 protected:
  ProcessEntry()
      : env({{"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"HOME", home.path()},
             {"LOG_DIR", home.file("logs")},
             {"XDG_DATA_HOME", home.file("data")},
             {"XDG_CONFIG_HOME", home.file("config")}}) {}

  void start(std::vector<std::string> args) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, home.file("stderr.txt").c_str(), O_WRONLY | O_CREAT,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, home.path().c_str());
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), VELMORA_LIVE_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdoutStream = ::fdopen(out[0], "r");
  }

  // Reads stdout until a line contains `marker` (or the process closes it).
  std::string readUntil(std::string_view marker) {
    std::string printed;
    char line[1024];
    while (printed.find(marker) == std::string::npos && std::fgets(line, sizeof line, stdoutStream)) printed += line;
    return printed;
  }

  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::fclose(stdoutStream);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string file(const std::string& name) { return core::readFile(home.file(name)).value_or(""); }

  testsupport::TempDir home;
  testsupport::EnvGuard env;
  pid_t pid = 0;
  FILE* stdoutStream = nullptr;
};

// Without a display the binary says so and serves in browser mode; SIGTERM ends it normally.
TEST_F(ProcessEntry, FallsBackToBrowserModeWithoutADisplay) {
  start({"--port", "0"});
  auto printed = readUntil("token=");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait(), 0) << file("stderr.txt");

  EXPECT_THAT(printed, ::testing::ContainsRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{48}"));
  EXPECT_THAT(file("stderr.txt"), HasSubstr("no display available; running in browser mode"));
  auto log = file("logs/latest.log");
  EXPECT_THAT(log, HasSubstr(R"("msg":"browser mode listening")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"shutdown")"));
  auto token = printed.substr(printed.find("token=") + 6, 48);
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token))) << "the token is a credential";
}

// A shell that cannot start (here: its port is taken) says why on stderr, is logged
// with its error and ends the process with status 1.
TEST_F(ProcessEntry, ExitsWithStatusOneWhenTheShellFails) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::to_string(taken.local_endpoint().port());
  start({"--serve", "--port", port});
  EXPECT_EQ(wait(), 1);
  EXPECT_EQ(file("stderr.txt"), "velmora-live: port " + port + " is already in use\n");
  auto log = file("logs/latest.log");
  EXPECT_THAT(log, HasSubstr(R"("level":"ERROR","msg":"shell failed")"));
  EXPECT_THAT(log, HasSubstr(R"("component":"app","err":"port )" + port + " is already in use\""));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(R"("msg":"shutdown")")));
}

}  // namespace
