// Proxy address validation and the stream's query parameters.
#include "stt/stream_url.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "stt/language.hpp"

namespace stt {

namespace {

// The registered domain of the speech service's public endpoints.
constexpr std::string_view kServiceDomain = "assemblyai.com";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; false when an escape is malformed.
bool unescapeForm(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the input: "%4" fails here, while "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string escapeForm(std::string_view in) {
  std::string out;
  // Bytes are read as unsigned so that those above 0x7F format as two hex digits; the UTF-8 bytes
  // C3 A9 become "%C3%A9".
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shortest decimal text that reads back as the same number (0.55 → "0.55"),
// never in exponent form.
std::string formatFloat(double v) {
  std::string shortest = fmt::format("{}", v);
  if (shortest.find_first_of("eE") == std::string::npos) return shortest;
  // Decimals are added until the text reads back as the same number: 0.00001 first prints as
  // "1e-05", then precisions 1 to 4 give zero and precision 5 gives "0.00001".
  for (int precision = 1; precision <= 340; ++precision) {
    std::string fixed = fmt::format("{:.{}f}", v, precision);
    if (std::strtod(fixed.c_str(), nullptr) == v) return fixed;
  }
  return shortest;
}

}  // namespace

// Splits on '&' and keeps repeated keys in their order: "a=1&a=2&b" gives a the values "1" and
// "2", and b one empty value. Empty pairs and pairs with a malformed escape are dropped without an
// error.
QueryValues parseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!unescapeForm(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescapeForm(pair.substr(eq + 1), value)) continue;
    values[key].push_back(value);
  }
  return values;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += escapeForm(key);
      out += '=';
      out += escapeForm(value);
    }
  }
  return out;
}

std::string WSURL::target() const {
  // A request line needs a path, so an empty one is sent as "/". The fragment stays out because it
  // is not sent to a server.
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty()) t += "?" + rawQuery;
  return t;
}

std::string WSURL::str() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  // A colon in the host means an IPv6 address, whose brackets parseProxyURL removed; without them
  // the port could not be told from the address.
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

core::Result<WSURL> parseProxyURL(std::string_view proxyURL) {
  std::string raw = core::trim(proxyURL);
  if (raw.empty()) return core::fail("stt proxy url is required");
  // The search covers the whole address in lower case, so the domain is refused in any letter case
  // and also when it stands in the path or the query.
  if (core::toLower(raw).find(kServiceDomain) != std::string::npos)
    return core::fail("direct AssemblyAI connections are disabled");
  auto invalid = [&] { return core::failf("stt proxy url {} must be ws or wss", core::quote(raw)); };

  WSURL u;
  std::string_view rest = raw;
  size_t colon = rest.find("://");
  if (colon == std::string_view::npos) return invalid();
  u.scheme = core::toLower(rest.substr(0, colon));
  if (u.scheme != "ws" && u.scheme != "wss") return invalid();
  rest.remove_prefix(colon + 3);

  // The fragment is cut off first, then the query, then the path. This order keeps a '?' inside
  // the fragment and a '/' inside the query from being taken as separators.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' ends the user info, so an earlier '@' stays part of it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  // "[::1]:8080" gives host "::1" and port "8080". After the closing bracket only a colon or the
  // end of the authority is accepted.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      portText = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    u.host = std::string(authority.substr(0, pc));
    if (pc != std::string_view::npos) portText = authority.substr(pc + 1);
  }
  // Only digits are checked, not the range. An empty port passes, and portOrDefault then supplies
  // 443 or 80.
  for (char c : portText)
    if (c < '0' || c > '9') return invalid();
  u.port = std::string(portText);
  if (u.host.empty()) return invalid();
  return u;
}

core::Result<WSURL> buildStreamURL(std::string_view proxyURL, const StreamParams& p) {
  WSURL u = TRY(parseProxyURL(proxyURL));
  QueryValues q = parseQuery(u.rawQuery);
  // Assigning a one-element list replaces all values the proxy address had for the key, so a
  // repeated parameter ends up with a single value.
  auto set = [&](std::string_view key, std::string_view value) { q[std::string(key)] = {std::string(value)}; };
  set("sample_rate", std::to_string(p.SampleRate));
  set("speech_model", ModelForLanguage(p.ModelID, p.STTLanguage));
  set("speaker_labels", "true");
  set("format_turns", "true");
  // Zero or less means not set: the key is not written, and a value already in the proxy address
  // stays in force. The same holds for the two silence limits below.
  if (p.MaxSpeakers > 0) set("max_speakers", std::to_string(p.MaxSpeakers));
  if (p.MinTurnSilenceMs > 0) set("min_turn_silence", std::to_string(p.MinTurnSilenceMs));
  if (p.MaxTurnSilenceMs > 0) set("max_turn_silence", std::to_string(p.MaxTurnSilenceMs));
  if (p.EOTConfidenceThreshold > 0 && supportsEOTConfidence(p.ModelID))
    set("end_of_turn_confidence_threshold", formatFloat(p.EOTConfidenceThreshold));
  ApplyLanguageParams(set, p.ModelID, p.STTLanguage);
  // The query is rebuilt from the map, so the proxy's own parameters survive but come out
  // re-encoded and sorted by key.
  u.rawQuery = encodeQuery(q);
  return u;
}

}  // namespace stt
