// REST operations against the dev cloud: paths, escaping, bodies, answer
// checks and the lease token.
#include "cloud_test.hpp"

using namespace velmora;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

using RestTest = CloudTest;

// Drops the value of a result and keeps its error, so that calls with different result types fit
// the std::function<core::Status()> of the case tables. Calls that already return a Status need no
// wrapping.
template <class R>
core::Status statusOf(const R& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

TEST_F(RestTest, RequestsCarryPathsHeadersAndBodies) {
  auto c = connectedClient();
  // Out-of-range paging is corrected and not refused: limit 0 becomes 100 and offset -5 becomes 0,
  // as the recorded query shows.
  ASSERT_TRUE(c->GetLiveSyncSnapshot(ctx, 0, -5));
  auto snap = received("/api/live-sync/snapshot").at(0);
  EXPECT_EQ(snap["query"], "limit=100&offset=0");
  EXPECT_EQ(snap["accept"], "application/json");
  EXPECT_EQ(snap["content_type"], "application/json");  // also without a body
  EXPECT_THAT(snap["authorization"].get<std::string>(), StartsWith("Bearer at_"));

  // One path segment, escaped; a JSON 404 from the API itself is not "unavailable".
  auto renamed = c->RenameLiveSyncFolder(ctx, " a b/c ", {"New", std::nullopt});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "velmora: NOT_FOUND: folder missing");
  EXPECT_FALSE(IsAPIUnavailable(renamed.error()));
  // The id " a b/c " is trimmed, then its space becomes %20 and its slash %2F, so it cannot split
  // into two segments. The lookup takes the path as it was on the wire, still escaped.
  auto put = received("/api/live-sync/folders/a%20b%2Fc");
  ASSERT_EQ(put.size(), 1u);
  // An unset description is left out of the body and not sent as null.
  EXPECT_EQ(put[0]["body"], R"({"name":"New"})");
}

TEST_F(RestTest, FolderLifecycleAndQuestionPack) {
  auto c = connectedClient();
  auto folder = c->CreateLiveSyncFolder(ctx, {"  Onboarding ", "why users leave"});
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->Name, "  Onboarding ");  // sent as given
  EXPECT_EQ(received("/api/live-sync/folders").at(0)["body"], R"({"name":"  Onboarding ","description":"why users leave"})");

  // The name has to match the first one including its spaces, because names are stored untrimmed.
  auto dup = c->CreateLiveSyncFolder(ctx, {"  Onboarding ", std::nullopt});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "velmora: FOLDER_NAME_CONFLICT: a folder with this name already exists");

  ASSERT_TRUE(c->DeleteLiveSyncFolder(ctx, folder->ID));  // 204, no body
  // Restoring works with the id of the folder just deleted, and the rest of the test goes on using
  // that folder.
  auto restored = c->RestoreLiveSyncFolder(ctx, folder->ID);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->DeletedAt);

  auto pack = c->GetQuestionPack(ctx, folder->ID);
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->Questions.empty());
  EXPECT_EQ(pack->FolderID, folder->ID);
  // The second member is the version the caller believes is current. A new pack is at 0, so this
  // empty replacement is accepted and moves it to 1.
  ASSERT_TRUE(c->ReplaceQuestionPack(ctx, folder->ID, {{}, 0}));
  auto sent = received("/api/live-sync/folders/" + folder->ID + "/question-pack");
  // Reading and replacing the pack share one path, so the replacement is the last entry and not
  // the first.
  EXPECT_EQ(sent.back()["body"], R"({"questions":[],"expected_version":0})");
  // Expecting 0 is now out of date, as the pack is at 1. The call after it expects 1, matches and
  // moves the pack to 2.
  auto stale = c->ReplaceQuestionPack(ctx, folder->ID, {{{"q1", "Why?"}}, 0});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "velmora: VERSION_CONFLICT: question pack version conflict");
  auto next = c->ReplaceQuestionPack(ctx, folder->ID, {{{"q1", "Why?"}}, 1});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Version, 2);
  ASSERT_EQ(next->Questions.size(), 1u);
  EXPECT_EQ(next->Questions[0].Text, "Why?");

  auto folders = c->ListFolders(ctx);
  ASSERT_TRUE(folders);
  // One folder in the list also shows that the refused duplicate left nothing behind.
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ(folders->at(0).ID, folder->ID);
}

TEST_F(RestTest, GuidesDefaultWhenEmptyOrNull) {
  auto c = connectedClient();
  auto folder = c->CreateLiveSyncFolder(ctx, {"G", std::nullopt}).value();
  // A folder without a saved guide gives an empty optional, which is not an error.
  EXPECT_EQ(c->GetFolderGuide(ctx, folder.ID).value(), std::nullopt);
  // A blank guide is replaced by an empty guide document before sending, so the service still gets
  // valid JSON.
  auto saved = c->SaveFolderGuide(ctx, folder.ID, "  ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(received("/api/live-sync/folders/" + folder.ID + "/guide").at(0)["body"], R"({"intro":"","blocks":[]})");
  EXPECT_EQ(c->GetFolderGuide(ctx, folder.ID).value(), *saved);
  // The service answers the save with a null guide. The caller then gets the default document, not
  // the intro "x" it sent and not the text "null".
  cloud().fault(R"({"path": "/api/live-sync/folders/*", "kind": "json", "body": {"guide": null}})");
  EXPECT_EQ(c->SaveFolderGuide(ctx, folder.ID, R"({"intro":"x"})").value(),
            R"({"intro":"","total_minutes":0,"blocks":[]})");
}

// Each call breaks one precondition and must fail inside the client with its exact message. The
// client has a valid token, so none of these errors can come from a missing login. Ids of only
// spaces count as empty.
TEST_F(RestTest, ChecksBeforeSending) {
  auto c = connectedClient();
  struct Case {
    std::function<core::Status()> call;
    const char* want;
  } cases[] = {
      {[&] { return statusOf(c->CreateLiveSyncFolder(ctx, {"  ", std::nullopt})); }, "velmora: folder name is required"},
      {[&] { return c->DeleteLiveSyncFolder(ctx, " "); }, "velmora: folder id is required"},
      {[&] { return statusOf(c->SaveFolderGuide(ctx, "", "{}")); }, "velmora: folder id is required"},
      {[&] { return statusOf(c->CreateInterview(ctx, {"t", "", "", "f1", "Folder"})); },
       "velmora: folder_id and folder_name are mutually exclusive"},
      {[&] { return statusOf(c->CreateLiveSession(ctx, "  ")); }, "velmora: client_session_id is required"},
      {[&] { return statusOf(c->RenewLiveSession(ctx, "")); }, "velmora: lease id is required"},
      {[&] { return statusOf(c->UploadLiveSyncInterview(ctx, {" ", "", "", "", "/x"})); },
       "velmora: live_source_id is required"},
      {[&] { return statusOf(c->UploadLiveSyncInterview(ctx, {"src", "", "", "", " "})); },
       "velmora: audio path is required"},
  };
  for (auto& k : cases) {
    auto st = k.call();
    ASSERT_FALSE(st) << k.want;
    EXPECT_EQ(st.error().message(), k.want);
  }
  // This is the proof that the checks run before any traffic: the dev cloud has recorded no
  // request at all.
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(RestTest, AnswerChecks) {
  auto c = connectedClient();
  // A blank plan is read as missing and shown as "Free", while a blank username, tested below, is
  // an error.
  cloud().config(R"({"plan": "  "})");
  auto acc = c->GetLiveSyncAccount(ctx);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Username, "dev-researcher");
  EXPECT_EQ(acc->Plan, "Free");

  struct Case {
    const char* path;
    std::function<core::Status()> call;
    const char* want;
  } cases[] = {
      {"/api/live-sync/account", [&] { return statusOf(c->GetLiveSyncAccount(ctx)); },
       "velmora: account response has no username"},
      {"/api/live-sync/folders", [&] { return statusOf(c->CreateLiveSyncFolder(ctx, {"n", {}})); },
       "velmora: create folder response has no ID"},
      {"/api/interviews", [&] { return statusOf(c->CreateInterview(ctx, {"t"})); },
       "velmora: create interview response has no ID"},
      {"/api/live-sessions", [&] { return statusOf(c->CreateLiveSession(ctx, "call-1")); },
       "velmora: live session response is incomplete"},
      {"/api/live-sessions/ls_1/renew", [&] { return statusOf(c->RenewLiveSession(ctx, "ls_1")); },
       "velmora: renew response has no lease id"},
  };
  for (auto& k : cases) {
    // One body serves all the rows: its id is empty, its username blank and every other field
    // absent. In the fmt string a doubled brace stands for a literal one, and the only single pair
    // takes the path.
    cloud().fault(fmt::format(R"({{"path": "{}", "kind": "json", "body": {{"id": "", "username": " "}}}})", k.path));
    auto st = k.call();
    ASSERT_FALSE(st) << k.want;
    EXPECT_EQ(st.error().message(), k.want);
  }
  // 100000 unclosed brackets test nesting depth: such input must end in the same ordinary decoding
  // error as plain HTML, without crashing the parser.
  std::string deep(100000, '[');
  for (const auto& body : {std::string("<html>"), deep}) {
    // Status 200 makes the failure come from decoding and not from the status. Building the fault
    // as JSON also escapes the body text.
    cloud().fault(core::Json{{"path", "/api/folders"}, {"kind", "status"}, {"status", 200}, {"body", body}}.dump());
    auto bad = c->ListFolders(ctx);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "decode Velmora response: invalid JSON");
  }
}

TEST_F(RestTest, InterviewsGetWebLinks) {
  auto c = connectedClient();
  // The folder name is trimmed to "Research" and the empty folder id is left out, whereas the
  // empty description is still sent. Id and name exclude each other, so only one may be filled.
  auto iv = c->CreateInterview(ctx, {"Call with Ana", "", "notes", "", " Research "});
  ASSERT_TRUE(iv) << iv.error().message();
  EXPECT_EQ(received("/api/interviews").at(0)["body"],
            R"({"title":"Call with Ana","description":"","notes":"notes","folder_name":"Research"})");
  // The host tells the two sources of links apart: the service writes localhost, while the
  // client's own web URL has 127.0.0.1.
  EXPECT_EQ(iv->WebURL, "http://localhost:" + std::to_string(cloud().webPort()) + "/research/interview/" + iv->ID)
      << "the service's own link";
  ASSERT_TRUE(c->DeleteInterview(ctx, iv->ID));

  // The import answer has neither id nor link: both come from the request.
  auto imported = c->ImportCopilot(ctx, "int 1", "A: hello", "", nullptr);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->ID, "int 1");
  // The id keeps its space in the result, but is escaped as int%201 in the link built from the web
  // origin.
  EXPECT_EQ(imported->WebURL, cloud().webURL() + "/research/interview/int%201");
  auto up = cloud().uploads().at(0);
  EXPECT_EQ(up["path"], "/api/interviews/int%201/import-copilot");
  // An empty audio path means a transcript-only import, so there is a single part. The null
  // progress function is accepted too.
  ASSERT_EQ(up["parts"].size(), 1u);
  EXPECT_EQ(up["parts"][0]["value"], "A: hello");
}

TEST_F(RestTest, LeaseTokenIsKeptAcrossRenewals) {
  auto c = connectedClient();
  auto lease = c->CreateLiveSession(ctx, " call-7 ");
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_EQ(lease->ClientSessionID, "call-7");
  EXPECT_EQ(lease->STTWSURL, "ws://127.0.0.1:" + std::to_string(cloud().apiPort()) + "/v1/stt/ws/" + lease->ID);
  EXPECT_GT(lease->RenewAfter, std::chrono::system_clock::now());
  // The client remembers the token of the lease it created, and later calls rely on that copy.
  EXPECT_EQ(c->liveLeaseToken(), lease->LeaseToken);

  // The renewal answer is cut down to the id, so it carries no token. The one from creation has to
  // be kept, or the chat call below would go out without a valid lease.
  cloud().fault(fmt::format(R"({{"path": "/api/live-sessions/{}/renew", "kind": "json", "body": {{"id": "{}"}}}})",
                            lease->ID, lease->ID));
  auto renewed = c->RenewLiveSession(ctx, lease->ID);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->LeaseToken, lease->LeaseToken);

  // The trailing slash on the base URL must not double up: the request is looked up below at
  // /v1/llm/chat/completions.
  auto chat = c->LiveChatCompletions(ctx, lease->LLMBaseURL + "/", R"({"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(chat->status, 200);
  EXPECT_THAT(chat->body, testing::HasSubstr("echo: hi"));
  EXPECT_EQ(received("/v1/llm/chat/completions").at(0)["lease"], lease->LeaseToken);

  ASSERT_TRUE(c->CloseLiveSession(ctx, lease->ID));
  EXPECT_EQ(c->liveLeaseToken(), lease->LeaseToken);  // closing does not clear it

  cloud().fault(R"({"path": "/v1/llm/chat/completions", "kind": "json", "status": 429,
                    "body": {"error": "rate_limited", "error_description": "slow down"}})");
  // The optional out-parameter is filled even when the call fails, so a caller can still read the
  // status and raw body of the refusal.
  ChatCompletionsResult partial;
  auto limited = c->LiveChatCompletions(ctx, lease->LLMBaseURL, "{}", &partial);
  ASSERT_FALSE(limited);
  EXPECT_EQ(partial.status, 429);
  EXPECT_THAT(partial.body, testing::HasSubstr("rate_limited"));
  // The typed error keeps the status code, while the message is built from error and
  // error_description.
  auto* h = limited.error().as<HTTPError>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->StatusCode, 429);
  EXPECT_EQ(limited.error().message(), "velmora: rate_limited: slow down");
}

}  // namespace
