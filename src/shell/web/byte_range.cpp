/*
 * Splits a Range header at its dash and turns it into inclusive offsets within the file; text that
 * does not parse yields the default ByteRange, Whole.
 */
#include "shell/web/byte_range.hpp"

#include <charconv>
#include <optional>

namespace shell::web {

namespace {

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parseByteRange(std::string_view header, uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  if (!header.starts_with(unit)) return {};
  auto spec = header.substr(unit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  auto from = spec.substr(0, dash), to = spec.substr(dash + 1);
  const ByteRange unsatisfiable{ByteRange::Kind::Unsatisfiable};
  if (from.empty()) {  // the last N bytes
    auto n = number(to);
    if (!n) return {};
    if (*n == 0 || size == 0) return unsatisfiable;
    // With size 1000, "-200" gives 800 to 999; the min keeps a larger count from wrapping below
    // zero.
    return {ByteRange::Kind::Part, size - std::min(*n, size), size - 1};
  }
  auto first = number(from);
  auto last = to.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(to);
  if (!first || !last || *last < *first) return {};
  // Also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return unsatisfiable;
  return {ByteRange::Kind::Part, *first, std::min(*last, size - 1)};
}

}  // namespace shell::web
