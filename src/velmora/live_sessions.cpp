// Live-session leases and the chat-completions proxy.
#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "velmora/client.hpp"
#include "velmora/decode.hpp"
#include "velmora/http_transport.hpp"

namespace velmora {

namespace {
// Manages live-session leases and sends chat requests under them. Creating or renewing a lease
// hands its token to storeLeaseToken, and LiveChatCompletions later picks it up through
// liveLeaseToken and sends it as a header. Lease calls go through doAuthorized, whereas chat calls
// use http_ directly, since their base URL comes from the caller and the answer is handed back
// unparsed. The limit keeps at most 4,194,304 bytes of a chat answer; the transport discards the
// rest.
constexpr std::size_t kMaxChatAnswer = 4 * 1024 * 1024;
// Renew and close have nothing to say but still send a JSON object; doAuthorized takes the body by
// pointer, hence a named string.
const std::string kEmptyObject = "{}";

// A blank ID is refused because it would leave an empty path segment. " ab " with "renew" gives
// "/api/live-sessions/ab/renew".
core::Result<std::string> leasePath(std::string_view leaseID, std::string_view action) {
  auto id = core::trim(leaseID);
  if (id.empty()) return core::fail("velmora: lease id is required");
  return "/api/live-sessions/" + id + "/" + std::string(action);
}
}  // namespace

core::Result<LiveSessionLease> Client::CreateLiveSession(const core::Context& ctx, std::string_view clientSessionID) {
  auto id = core::trim(clientSessionID);
  if (id.empty()) return core::fail("velmora: client_session_id is required");
  auto body = core::Json{{"client_session_id", id}}.dump();
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", "/api/live-sessions", "application/json", &body, &answer));
  auto lease = TRY(decodeRecord<LiveSessionLease>(answer));
  if (lease.ID.empty() || core::trimView(lease.LLMBaseURL).empty())
    return core::fail("velmora: live session response is incomplete");
  // Stored after the checks, so an incomplete answer does not reach the stored token.
  storeLeaseToken(lease.LeaseToken);
  return lease;
}

core::Result<LiveSessionLease> Client::RenewLiveSession(const core::Context& ctx, std::string_view leaseID) {
  auto path = TRY(leasePath(leaseID, "renew"));
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", path, "application/json", &kEmptyObject, &answer));
  auto lease = TRY(decodeRecord<LiveSessionLease>(answer));
  if (lease.ID.empty()) return core::fail("velmora: renew response has no lease id");
  storeLeaseToken(lease.LeaseToken);
  // Must follow the store above: an answer without a token is filled in with what the client holds
  // afterwards.
  if (core::trimView(lease.LeaseToken).empty()) lease.LeaseToken = liveLeaseToken();
  return lease;
}

core::Result<LiveSessionLease> Client::CloseLiveSession(const core::Context& ctx, std::string_view leaseID) {
  auto path = TRY(leasePath(leaseID, "close"));
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", path, "application/json", &kEmptyObject, &answer));
  return decodeRecord<LiveSessionLease>(answer);
}

std::string ChatCompletionsURL(std::string_view baseURL) { return trimOrigin(baseURL) + "/chat/completions"; }

// A transport failure leaves partial untouched. A status outside 200 to 299 returns an error and,
// if partial is given, also hands over the status and raw body.
core::Result<ChatCompletionsResult> Client::LiveChatCompletions(const core::Context& ctx, std::string_view baseURL,
                                                                std::string_view body, ChatCompletionsResult* partial) {
  auto token = TRY(AccessToken(ctx));
  HTTPRequest req;
  req.method = "POST";
  req.url = ChatCompletionsURL(baseURL);
  if (auto st = Transport::checkURL(req.url); !st) return core::fail(core::wrap("build live LLM request", st.error()));
  req.headers = {"Accept: application/json", "Content-Type: application/json", "Authorization: Bearer " + token};
  if (auto lease = liveLeaseToken(); !lease.empty()) req.headers.push_back("X-Velmora-Lease: " + lease);
  req.body = std::string(body);
  req.maxResponseBytes = kMaxChatAnswer;
  auto resp = http_->perform(ctx, req);
  if (!resp) return core::fail(core::wrap("call live LLM", resp.error()));
  ChatCompletionsResult out{std::move(resp->body), resp->status};
  if (out.status >= 200 && out.status <= 299) return out;
  // The error is built first because the next line moves the body away.
  auto err = decodeHTTPError(out.status, out.body).error();
  if (partial) *partial = std::move(out);
  return core::fail(err);
}

}  // namespace velmora
