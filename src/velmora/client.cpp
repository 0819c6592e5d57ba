// Client construction and the request routines every cloud call goes through.
#include "velmora/client.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "velmora/endpoint.hpp"
#include "velmora/http_transport.hpp"
#include "velmora/token_store.hpp"

namespace velmora {

namespace {

// Builds a Client from given values, the environment or defaults, and sends its requests.
// doAuthorized gets a bearer from AccessToken, while postForm encodes a form and sends none; both
// go through doRequest, which assembles the request, and exchange, which performs it and turns the
// answer into JSON or an error. AccessToken refreshes through postForm, so that path must stay
// free of a token lookup or it would call itself.
std::string fromEnvOr(std::string_view given, const char* env) {
  auto v = trimOrigin(given);
  if (v.empty()) {
    const char* e = std::getenv(env);
    v = trimOrigin(e ? e : "");
  }
  return v;
}

}  // namespace

core::Result<std::shared_ptr<Client>> Client::NewWithOptions(std::string_view baseURL, std::string_view webURL,
                                                             std::string_view tokenPath,
                                                             std::optional<HTTPOptions> http) {
  auto base = fromEnvOr(baseURL, "VELMORA_BASE_URL");
  if (base.empty()) base = productionOrigin();
  if (!httpOrigin(base)) return core::failf("invalid VELMORA_BASE_URL {}", core::quote(base));
  auto web = fromEnvOr(webURL, "VELMORA_WEB_URL");
  // Without a web origin the API origin serves for both, so overriding just the API address moves
  // the web address too.
  if (web.empty()) web = base;
  if (!httpOrigin(web)) return core::failf("invalid VELMORA_WEB_URL {}", core::quote(web));
  std::string path(tokenPath);
  if (path.empty()) path = TRY(defaultTokenPath());

  auto opts = http.value_or(HTTPOptions{});
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Client> c(new Client());
  c->baseURL_ = base;
  c->webBaseURL_ = web;
  c->tokenPath_ = path;
  c->http_ = std::make_unique<Transport>(opts.timeout);
  c->clock_ = opts.clock ? opts.clock : &core::systemClock();
  // A load error yields no client at all, rather than a disconnected one.
  c->token_ = TRY(loadToken(path));
  return c;
}

// Defined here, where Transport is complete: the header only declares it, and unique_ptr needs the
// full type to delete it.
Client::~Client() = default;

core::Status Client::doRequest(const core::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view contentType, const std::string* body, std::string_view bearer,
                               core::Json* result) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers = {"Accept: application/json", "Content-Type: " + std::string(contentType)};
  if (!bearer.empty()) req.headers.push_back("Authorization: Bearer " + std::string(bearer));
  if (body) req.body = *body;
  return exchange(ctx, req, result);
}

core::Status Client::exchange(const core::Context& ctx, HTTPRequest& req, core::Json* result) {
  if (auto st = Transport::checkURL(req.url); !st) return core::fail(core::wrap("build Velmora request", st.error()));
  auto resp = http_->perform(ctx, req);
  if (!resp) return core::fail(core::wrap("call Velmora", resp.error()));
  if (resp->status < 200 || resp->status > 299) return core::fail(decodeHTTPError(resp->status, resp->body).error());
  // A 204 has no body to parse, so *result keeps what the caller put there. Without a result, a
  // 2xx body isn't checked for being JSON.
  if (result && resp->status != 204) {
    // Depth-limited: a response nested without end must not exhaust the stack later.
    auto parsed = core::parseJson(resp->body);
    if (!parsed) {
      auto why = resp->body.empty() ? core::Error("unexpected end of JSON input") : core::Error("invalid JSON");
      return core::fail(core::wrap("decode Velmora response", why));
    }
    *result = std::move(*parsed);
  }
  return {};
}

core::Status Client::doAuthorized(const core::Context& ctx, std::string_view method, std::string_view path,
                                  std::string_view contentType, const std::string* body, core::Json* result) {
  // Asked for on each call, so a token close to expiry is refreshed first. A 401 answer goes back
  // to the caller without a second try.
  auto token = TRY(AccessToken(ctx));
  return doRequest(ctx, method, path, contentType, body, token, result);
}

core::Status Client::postForm(const core::Context& ctx, std::string_view path, FormValues form, core::Json* result) {
  auto body = encodeForm(std::move(form));
  return doRequest(ctx, "POST", path, "application/x-www-form-urlencoded", &body, "", result);
}

std::string Client::liveLeaseToken() const {
  std::lock_guard lock(mu_);
  return liveLeaseToken_;
}

void Client::storeLeaseToken(const std::string& leaseToken) {
  auto t = core::trim(leaseToken);
  // A blank token leaves the stored one in place.
  if (t.empty()) return;
  std::lock_guard lock(mu_);
  liveLeaseToken_ = t;
}

}  // namespace velmora
