/*
 * Trims, folds, clips and quotes text held as UTF-8 bytes. Case and space handling touches ASCII
 * only and ignores the locale, so multi-byte sequences pass through unchanged. quote first
 * shortens its input with clipLength, then decodes it rune by rune to choose between copying and
 * escaping.
 */
#include "core/strings.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace core {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Decodes one UTF-8 rune at s[i]; width 1 with rune -1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length. Bytes 0x80 to 0xBF are continuations, and 0xC0 and 0xC1 could
  // only start overlong forms, so both groups are invalid here.
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + n > s.size()) return {-1, 1};
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  int32_t r = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects values that fit a shorter form, such as E0 80 80 for 0, and also surrogates and values
  // above 0x10FFFF.
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Approximates unicode.IsPrint: C1 controls, format and separator runes are escaped.
bool printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}
}  // namespace

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so different sizes settle the answer.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

namespace {
// The length of the longest prefix of s within maxBytes that does not split a UTF-8 sequence.
size_t clipLength(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  // s[n] is the first byte to be cut and exists because s is longer than maxBytes. For 61 C3 A9
  // with a limit of 2, s[2] is a continuation byte, so n drops to 1 and only "a" is kept. Three
  // steps back are enough, as a sequence has at most three continuation bytes.
  size_t n = maxBytes;
  // Back up over continuation bytes to the start of the sequence they belong to.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80 && maxBytes - n < 3) --n;
  return n;
}
}  // namespace

std::string clipText(std::string_view s, size_t maxBytes) {
  auto n = clipLength(s, maxBytes);
  if (n == s.size()) return std::string(s);
  // The ellipsis comes on top of maxBytes.
  return std::string(s.substr(0, n)) + "…";
}

std::string quote(std::string_view text) {
  // The limit counts source bytes, so escapes can make the result longer.
  auto kept = clipLength(text, kMaxQuotedBytes);
  auto s = text.substr(0, kept);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = decodeRune(s, i);
    if (r < 0) {
      // An invalid byte is escaped alone, with width 1, and decoding resumes at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (printable(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", r);
          else out += fmt::format("\\U{:08x}", r);
      }
    }
    i += width;
  }
  // The ellipsis goes inside the closing quote to show that the text was cut.
  if (kept < text.size()) out += "…";
  out.push_back('"');
  return out;
}

}  // namespace core
