// A call's recording served to the interface's player in browser mode, over real
// HTTP: the token rules, byte ranges for seeking, and only the call's own file in
// the recordings folder, whatever path its row holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "shell/hooks.hpp"
#include "shell/web/browser_mode.hpp"
#include "shell/web/byte_range.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using shell::web::ByteRange;

// One context serves the seeding calls on the store; being a function static, it outlives the
// fixtures that borrow the reference.
const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// The resource is 1000 bytes long, so offsets run from 0 to 999 and both ends of a range are
// inclusive. An end past the file is cut to 999, and a suffix longer than the file covers all of
// it. A start at 1000 or an empty suffix is Unsatisfiable, while a reversed, multiple or malformed
// range, or another unit, counts as no range and gives Whole.
TEST(ByteRange, ReadsOneRangeOfBytes) {
  using K = ByteRange::Kind;
  struct Case {
    std::string header;
    ByteRange want;
  } cases[] = {
      {"", {K::Whole}},
      {"bytes=0-", {K::Part, 0, 999}},
      {"bytes=100-199", {K::Part, 100, 199}},
      {"bytes=900-5000", {K::Part, 900, 999}},
      {"bytes=-10", {K::Part, 990, 999}},
      {"bytes=-5000", {K::Part, 0, 999}},
      {"bytes=1000-", {K::Unsatisfiable}},
      {"bytes=-0", {K::Unsatisfiable}},
      {"bytes=5-4", {K::Whole}},
      {"bytes=0-1,5-6", {K::Whole}},
      {"bytes=x-", {K::Whole}},
      {"items=0-1", {K::Whole}},
  };
  for (const auto& c : cases) {
    auto got = shell::web::parseByteRange(c.header, 1000);
    EXPECT_EQ(got.kind, c.want.kind) << c.header;
    // The bounds carry meaning for Part alone; the rows of the other kinds leave them unset, so
    // they are not compared.
    if (c.want.kind == K::Part) {
      EXPECT_EQ(std::pair(got.first, got.last), std::pair(c.want.first, c.want.last)) << c.header;
    }
  }
}

// An address names a call when its id is a positive decimal number with nothing around it and the
// path ends right after "audio". The twenty-digit id does not fit in 64 signed bits and must yield
// nullopt rather than wrap to some other call.
TEST(RecordingAddress, NamesOneCallByItsId) {
  EXPECT_EQ(shell::recordingCallID("/media/calls/42/audio"), 42);
  for (auto path : {"/media/calls/0/audio", "/media/calls/-1/audio", "/media/calls/4x/audio", "/media/calls//audio",
                    "/media/calls/42/audio/", "/media/calls/42", "/media/calls/../audio", "/media/calls/99999999999999999999/audio"})
    EXPECT_EQ(shell::recordingCallID(path), std::nullopt) << path;
}

// Header names are kept as the server spelled them and looked up case-sensitively; indexing a
// missing one yields an empty string, so the comparison fails instead of throwing.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Browser mode over a database of two recorded calls: one whose recording is in
// the recordings folder, one whose row points at a file outside it.
class ServedRecordings : public ::testing::Test {
 protected:
  // Members are already built when this body runs, but the server is not yet listening: the rows
  // and files are written and the seeding store closed before any request can arrive.
  ServedRecordings() {
    std::filesystem::create_directories(dir.file("data"));
    auto store = storage::OpenSQLite(dbPath).value();
    auto project = store->CreateResearchBatch(bg(), "P").value().ID;
    // The order matters: in the fresh database these become calls 1 and 2, the ids the tests put
    // into their addresses.
    for (auto path : {"recordings/call_1.ogg", "../secret.ogg"}) {
      auto call = store->StartCall(bg(), project, "en").value();
      EXPECT_TRUE(store->SetCallAudioPath(bg(), call, path));
    }
    EXPECT_TRUE(store->FinalizeActiveCall(bg()));
    store->Close();
    // The repeating alphabet makes a shifted slice visible: byte 100 is 'w' (100 % 26 = 22), so a
    // range starting one byte off returns different text.
    for (int i = 0; i < 10000; ++i) audio += static_cast<char>('a' + i % 26);
    dir.write("recordings/call_1.ogg", audio);
    dir.write("secret.ogg", "not a recording of ours");

    // Listening comes before the thread starts, so the port is open for a test's first connect
    // even if run() has not got going yet.
    EXPECT_TRUE(mode.listen());
    runner = std::thread([this] { mode.run(); });
  }
  ~ServedRecordings() override {
    // The thread uses members of this fixture, so it must have ended before they are destroyed;
    // quit() lets run() return, and destroying a thread still joinable would terminate the
    // program.
    mode.quit();
    runner.join();
  }

  // Sends one GET over a connection of its own, which closes on return. Transport and parse errors
  // throw, failing the test.
  Reply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(mode.port()));
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    Reply r{static_cast<int>(res.result_int()), res.body(), {}};
    for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
    return r;
  }
  std::string withToken(int call) { return fmt::format("/media/calls/{}/audio?token={}", call, mode.token()); }

  testsupport::TempDir dir;
  std::string dbPath = dir.file("data/velmora.sqlite");
  // Declared ahead of the application, so the variables are set while it is constructed and
  // restored after it is destroyed.
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}, {"RECORDINGS_DIR", dir.file("recordings")}}};
  std::string audio;
  app::App application;
  app::Bindings bindings = app::makeBindings(application);
  shell::web::BrowserMode mode{bindings,
                               {.startup = [this](app::Shell* s) { application.startup(s); },
                                .shutdown = [this](app::Shell*) { application.shutdown(); },
                                .beforeClose = [](app::Shell*) { return false; }},
                               {.recordingFile = [this](int64_t id) { return application.CallRecordingFile(id); },
                                .recordingsDir = dir.file("recordings")}};
  std::thread runner;
};

// Covers both ways to present the token, query and Bearer header. Of 10000 bytes, the last ten
// start at 9990; offset 10000 is the first one past the end, so it gets 416 with the size alone.
TEST_F(ServedRecordings, AnswersRangesOfTheCallsOwnRecording) {
  auto part = get(withToken(1), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["Content-Range"], "bytes 100-199/10000");
  EXPECT_EQ(part.headers["Content-Type"], "audio/ogg");
  EXPECT_EQ(part.body, audio.substr(100, 100));

  auto tail = get(fmt::format("/media/calls/1/audio"),
                  {{"Authorization", "Bearer " + mode.token()}, {"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, audio.substr(9990));

  auto whole = get(withToken(1));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(whole.body, audio);

  auto past = get(withToken(1), {{"Range", "bytes=10000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["Content-Range"], "bytes */10000");
}

// HEAD answers the header GET would, without the bytes, and the connection goes on.
TEST_F(ServedRecordings, HeadAnswersTheHeaderOfGet) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), mode.port()));
  stream.expires_after(std::chrono::seconds(10));
  struct Case {
    std::string range;
    unsigned status;
    std::string length, contentRange;
  } cases[] = {
      {"", 200, "10000", ""},
      {"bytes=100-199", 206, "100", "bytes 100-199/10000"},
      {"bytes=-10", 206, "10", "bytes 9990-9999/10000"},
  };
  // Shared by all reads on this connection: a read may take in bytes beyond its own message, and
  // they must reach the next parse.
  beast::flat_buffer buffer;
  for (const auto& c : cases) {
    http::request<http::empty_body> req{http::verb::head, withToken(1), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(mode.port()));
    if (!c.range.empty()) req.set(http::field::range, c.range);
    http::write(stream, req);
    // A parser handles a single message, so each answer needs a new one.
    http::response_parser<http::empty_body> res;
    res.skip(true);  // an answer to HEAD: its Content-Length announces no bytes here
    http::read(stream, buffer, res);
    EXPECT_EQ(res.get().result_int(), c.status) << c.range;
    EXPECT_EQ(res.get()[http::field::content_length], c.length) << c.range;
    // A field that is absent reads as empty, which is how the first row checks that a whole answer
    // carries no Content-Range.
    EXPECT_EQ(res.get()[http::field::content_range], c.contentRange) << c.range;
    EXPECT_EQ(res.get()[http::field::accept_ranges], "bytes") << c.range;
    EXPECT_EQ(res.get()[http::field::content_type], "audio/ogg") << c.range;
  }
  // Nothing followed the headers: the next answer on the connection is the GET's.
  http::request<http::empty_body> req{http::verb::get, withToken(1), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(mode.port()));
  req.set(http::field::range, "bytes=0-9");
  http::write(stream, req);
  http::response<http::string_body> res;
  // Had a HEAD answer been followed by audio, those letters would stand where the status line
  // belongs and this read would throw.
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result_int(), 206u);
  EXPECT_EQ(res.body(), audio.substr(0, 10));
}

// A valid token is not enough: a foreign Origin is still refused with 403. Call 2 has a row
// pointing outside the folder, call 3 has no row at all, and the encoded slash must not turn the
// id into a path.
TEST_F(ServedRecordings, RefusesWithoutTheTokenAndServesNothingButTheCallsRecording) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string bodyHas;
  } cases[] = {
      {"/media/calls/1/audio", {}, 401, "missing or invalid token"},
      {"/media/calls/1/audio?token=wrong", {}, 401, "missing or invalid token"},
      {withToken(1), {{"Origin", "http://evil.example"}}, 403, "forbidden"},
      {withToken(2), {}, 404, "recording file is outside the recordings folder"},
      {withToken(3), {}, 404, "no audio recording for this session"},
      {fmt::format("/media/calls/..%2Fsecret.ogg/audio?token={}", mode.token()), {}, 404, "not found"},
      {fmt::format("/media/calls/0/audio?token={}", mode.token()), {}, 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_THAT(r.body, ::testing::HasSubstr(c.bodyHas)) << c.target;
    // Checked on each refusal, so the outside file's text cannot leak even in an answer with the
    // right status.
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("not a recording of ours"))) << c.target;
  }
}

}  // namespace
