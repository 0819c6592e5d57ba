// URL helpers over libcurl's URL parser plus the two escaping rules we need.
#include "velmora/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/strings.hpp"

namespace velmora {

namespace {

// Reduces a URL to its origin and escapes text for paths and form bodies. httpOrigin parses
// through libcurl and holds the handle in a unique_ptr with this deleter, so each of its returns
// frees it. Both escapers work byte by byte, so a two-byte UTF-8 character becomes two escapes.
// They treat a space differently: %20 in a path segment, + in a form.
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return "";
  std::string s(out);
  // libcurl allocated this string, so curl_free releases it once s holds a copy.
  curl_free(out);
  return s;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  // The upper four bits give the first digit, the lower four the second: '/' is 0x2F and becomes
  // %2F.
  out += hex[c >> 4];
  out += hex[c & 15];
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendHex(out, c);
  }
  return out;
}

}  // namespace

core::Result<std::string> httpOrigin(std::string_view url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("not a URL");
  auto scheme = core::toLower(part(u.get(), CURLUPART_SCHEME));
  auto host = part(u.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) return core::fail("not an absolute http(s) URL");
  // Empty unless the URL spells a port out.
  auto port = part(u.get(), CURLUPART_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::string escapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    // Sub-delimiters that are legal inside a segment stay as they are.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      appendHex(out, c);
  }
  return out;
}

std::string encodeForm(FormValues values) {
  // Stable, so repeated keys keep their order: b=1, a=2, b=0 becomes a=2&b=1&b=0.
  std::stable_sort(values.begin(), values.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string trimOrigin(std::string_view s) {
  auto t = core::trimView(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

}  // namespace velmora
