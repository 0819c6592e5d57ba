// Decoding of the service's error answers and the classification tests.
#include "velmora/errors.hpp"

#include <nlohmann/json.hpp>

#include "core/json_fwd.hpp"
#include "core/strings.hpp"

namespace velmora {

// Turns a failed HTTP answer into an HTTPError and tests errors for a missing API or a lost
// connection. decodeHTTPError reads a bounded part of the body into a code and a description,
// filling gaps from the raw text and then from statusText. IsAPIUnavailable later examines those
// same fields, so a change in how they are filled also changes which 404 answers it accepts.
constexpr std::size_t kMaxErrorBody = 65536;

const core::Error& ErrNotConnected() {
  static const core::Error e = core::Error::sentinel(
      "velmora: not connected \u2014 open Settings and connect your Velmora account first");
  return e;
}

std::string statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// With code "quota" and description "limit reached" this gives "velmora: quota: limit reached"; a
// 404 with neither gives "velmora: HTTP 404: Not Found".
std::string HTTPError::message() const {
  auto desc = core::trim(Description);
  if (desc.empty()) desc = statusText(StatusCode);
  if (!Code.empty()) return fmt::format("velmora: {}: {}", Code, desc);
  return fmt::format("velmora: HTTP {}: {}", StatusCode, desc);
}

namespace {
std::string member(const core::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

HTTPError decodeHTTPError(int status, std::string_view body) {
  body = body.substr(0, std::min(body.size(), kMaxErrorBody));
  // Text that isn't JSON, or JSON cut off by the size limit, gives a discarded value instead of an
  // exception. member() then returns empty and the raw text becomes the description.
  auto j = core::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto code = core::trim(member(j, "code"));
  // Remembers whether "code" was filled, because "error" has two roles: beside a "code" it can
  // supply the description, without one it is the code itself.
  auto codeMember = code;
  if (code.empty()) code = core::trim(member(j, "error"));
  auto desc = member(j, "error_description");
  if (desc.empty()) desc = member(j, "message");
  if (desc.empty() && !codeMember.empty()) desc = member(j, "error");
  if (desc.empty()) desc = core::trim(body);
  if (desc.empty()) desc = statusText(status);
  return HTTPError{status, code, desc};
}

bool LooksLikeUnavailablePage(std::string_view description) {
  auto d = core::toLower(core::trimView(description));
  // "not found" must be the whole text, so "interview not found" doesn't match.
  return !d.empty() && (d.find("404 page not found") != std::string::npos || d == "not found" ||
                        d.find("<html") != std::string::npos || d.starts_with("<!doctype"));
}

bool IsAPIUnavailable(const core::Error& err) {
  auto* h = err.as<HTTPError>();
  // A code shows that the service itself answered, so such a 404 doesn't mean a missing API. An
  // empty 404 body does count, since decoding fills in "Not Found".
  return h && h->StatusCode == 404 && core::trimView(h->Code).empty() && LooksLikeUnavailablePage(h->Description);
}

bool IsTransportFailureText(std::string_view text) { return text.find("call Velmora:") != std::string_view::npos; }

bool IsOfflineError(const core::Error& err) {
  // The text test catches errors that arrive without their payload; the phrase comes from the wrap
  // in Client::exchange.
  return err.is(ErrNotConnected()) || err.as<NetworkError>() != nullptr || IsTransportFailureText(err.message());
}

std::string UnreachableMessage(std::string_view baseURL) {
  auto host = core::trimView(baseURL);
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // The port stays: "localhost:8080/api" is shown as "localhost:8080".
  host = host.substr(0, host.find('/'));
  if (host.empty()) return "Can't reach Velmora. Check your connection and try again.";
  return "Can't reach Velmora at " + std::string(host) + ". Check your connection and try again.";
}

bool IsOfflineError(const core::Status& st) { return !st && IsOfflineError(st.error()); }

}  // namespace velmora
