// Each injected fault maps to the error text and classification callers rely on.
#include "cloud_test.hpp"
#include "core/context.hpp"

using namespace velmora;

namespace {

using FaultTest = CloudTest;

// Each row injects one fault at /api/folders, calls ListFolders and compares the error text and
// both classifiers. Only the two 404 answers that are not API JSON count as unavailable. A 404
// with a JSON code does not, and 5xx answers are neither unavailable nor offline, because a server
// did reply.
TEST_F(FaultTest, ServiceAnswersAndTransportFailures) {
  auto c = connectedClient(HTTPOptions{std::chrono::milliseconds(1500)});
  struct Case {
    const char* fault;
    const char* prefix;  // the error text, or its beginning
    bool unavailable, offline;
  } cases[] = {
      {R"({"kind": "status", "status": 502})", "velmora: HTTP 502: Bad Gateway", false, false},
      {R"({"kind": "status", "status": 500, "body": "boom"})", "velmora: HTTP 500: boom", false, false},
      {R"({"kind": "unavailable"})", "velmora: HTTP 404: 404 page not found", true, false},
      {R"({"kind": "unavailable_html"})", "velmora: HTTP 404: <!DOCTYPE html>", true, false},
      {R"({"kind": "version_conflict"})", "velmora: VERSION_CONFLICT: question pack version conflict", false, false},
      {R"({"kind": "folder_name_conflict"})", "velmora: FOLDER_NAME_CONFLICT: a folder with this name already exists",
       false, false},
      {R"({"kind": "invalid_grant"})", "velmora: invalid_grant: refresh token revoked", false, false},
      {R"({"kind": "json", "status": 404, "body": {"code": "NOT_FOUND", "message": "folder missing"}})",
       "velmora: NOT_FOUND: folder missing", false, false},
      // Every attempt is dropped: curl retries a request once on a fresh connection when a reused one dies.
      {R"({"kind": "drop", "times": 0})", "call Velmora: ", false, true},
      {R"({"kind": "slow", "delay_ms": 3000})", "call Velmora: ", false, true},  // past the client's time-out
  };
  for (auto& k : cases) {
    auto fault = nlohmann::ordered_json::parse(k.fault);
    // The path is added here so that the rows carry only what differs between them.
    fault["path"] = "/api/folders";
    cloud().fault(fault.dump());
    auto r = c->ListFolders(ctx);
    ASSERT_FALSE(r) << k.fault;
    // Only the beginning is compared, since the transport rows stop at "call Velmora: " and the
    // detail after it is left open.
    EXPECT_THAT(r.error().message(), testing::StartsWith(k.prefix)) << k.fault;
    EXPECT_EQ(IsAPIUnavailable(r.error()), k.unavailable) << k.fault;
    EXPECT_EQ(IsOfflineError(r.error()), k.offline) << r.error().message();
    // A fault can outlast the call it was meant for, as the drop row does, and would then answer
    // the next row's request.
    cloud().admin("DELETE", "/__admin/faults");
  }
}

TEST_F(FaultTest, NoContentLeavesTheResultEmpty) {
  auto c = connectedClient();
  // Two uses are needed: one for the raw doAuthorized call and one for ListFolders below.
  cloud().fault(R"({"path": "/api/folders", "kind": "status", "status": 204, "times": 2})");
  core::Json out;
  ASSERT_TRUE(c->doAuthorized(ctx, "GET", "/api/folders", "application/json", nullptr, &out));
  EXPECT_TRUE(out.is_null());
  // The same bodiless answer must come out of the typed call as an empty list and not as a
  // decoding error.
  auto folders = c->ListFolders(ctx);
  ASSERT_TRUE(folders) << folders.error().message();
  EXPECT_TRUE(folders->empty());
}

TEST_F(FaultTest, DeadlineAndRefusedConnection) {
  auto c = connectedClient();
  cloud().fault(R"({"path": "/api/folders", "kind": "slow", "delay_ms": 3000})");
  // The 200 ms deadline lies well below the 3000 ms delay. The 2 s limit checked below sits
  // between them, so it holds only if the deadline ended the call and not the late answer.
  auto [dctx, cancel] = core::withTimeout(core::Context(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto r = c->ListFolders(dctx);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(r.error().message(), "call Velmora: context deadline exceeded");
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded()));
  EXPECT_TRUE(IsOfflineError(r.error()));

  // freePort closes its socket before returning, so normally nothing listens there and the
  // connection is refused. The token stored by connectedClient is still in the file, so the call
  // gets as far as connecting.
  auto nowhere = Client::NewWithOptions("http://127.0.0.1:" + std::to_string(testsupport::freePort()), "", tokenPath());
  ASSERT_TRUE(nowhere);
  auto refused = (*nowhere)->ListFolders(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::StartsWith("call Velmora: "));
  EXPECT_TRUE(refused.error().as<NetworkError>());
}

TEST_F(FaultTest, ConstructionChecksOrigins) {
  testsupport::EnvGuard env({{"VELMORA_BASE_URL", std::nullopt}, {"VELMORA_WEB_URL", "ftp://x"}});
  // Both origins are bad at this point, and the error names the base URL, so that one is checked
  // first.
  auto bad = Client::NewWithOptions("localhost:8080", "", tokenPath());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid VELMORA_BASE_URL \"localhost:8080\"");
  // The empty web argument makes the client fall back to VELMORA_WEB_URL, which is what fails
  // here. The trailing "/ " on the base URL is accepted.
  auto badWeb = Client::NewWithOptions(cloud().apiURL() + "/ ", "", tokenPath());
  ASSERT_FALSE(badWeb);
  EXPECT_EQ(badWeb.error().message(), "invalid VELMORA_WEB_URL \"ftp://x\"");
  // With neither argument nor variable, the web origin falls back to the base URL, already
  // stripped of its slash and space.
  env.unset("VELMORA_WEB_URL");
  auto ok = Client::NewWithOptions(cloud().apiURL() + "/ ", "", tokenPath());
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->baseURL(), cloud().apiURL());
  EXPECT_EQ((*ok)->webBaseURL(), cloud().apiURL());
}

}  // namespace
