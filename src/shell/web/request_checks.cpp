// Host, Origin and token checks of browser mode.
#include "shell/web/request_checks.hpp"

#include <string>

namespace shell::web {

// The port must be present and equal: for port 8080, "localhost:8080" passes and plain "localhost"
// does not.
bool hostAllowed(std::string_view host, uint16_t port) {
  auto p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool originAllowed(std::optional<std::string_view> origin, uint16_t port) {
  if (!origin) return true;
  auto p = std::to_string(port);
  return *origin == "http://127.0.0.1:" + p || *origin == "http://localhost:" + p;
}

// Differences are gathered over the full length instead of stopping at the first one, so the time
// taken does not show where the strings part. Empty strings are refused, so an empty token admits
// no caller.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  if (!authorization.starts_with(scheme)) return false;
  return sameSecret(authorization.substr(scheme.size()), token);
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so "100%" stays "100%".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}
}  // namespace

// The first pair with the key wins, and keys are compared undecoded. For "/a?x=1&b=c%20d" the key
// "b" gives "c d"; a key without "=" gives the same empty string as a missing one.
std::string queryParam(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace shell::web
