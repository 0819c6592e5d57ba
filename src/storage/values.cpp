// The two value formats shared with the research worker: store timestamps
// (UTC, millisecond text) and transcript batch ids.
#include <cctype>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

// Formats a time point as fixed-width UTC text, parses such text back with its offset folded into
// UTC, and makes prefixed random ids. The parser moves one cursor through the text with two small
// helpers that advance it only on success, and checks value ranges once the text has been read to
// its end. Malformed text or a failing random source comes back as an error Result, and no state
// is kept between calls.
std::string utcTimestamp(core::WallClock::time_point t) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps the millisecond part within 0 to 999 before 1970 too: -1
  // ms gives second -1 plus 999 ms, printed as 1969-12-31T23:59:59.999Z.
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

Result<core::WallClock::time_point> parseUTCTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return core::failf("parsing time {}: not an RFC 3339 timestamp", core::quote(text)); };
  size_t pos = 0;
  int Y, M, D, h, m, s;
  if (!digits(text, pos, 4, Y) || !expect(text, pos, '-') || !digits(text, pos, 2, M) || !expect(text, pos, '-') ||
      !digits(text, pos, 2, D) || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't'))
    return bad();
  pos++;
  if (!digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, m) || !expect(text, pos, ':') ||
      !digits(text, pos, 2, s))
    return bad();
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    int64_t scale = 100'000'000, ns = 0;
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // The first digit is worth 100,000,000 ns, the next a tenth of that: ".25" gives 200,000,000
      // + 50,000,000. After nine digits scale is 0, so further digits are accepted but add
      // nothing.
      ns += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
    frac = nanoseconds(ns);
  }
  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    pos++;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om)) return bad();
    offset = seconds(sign * (oh * 3600 + om * 60));
  } else {
    return bad();
  }
  if (pos != text.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return bad();
  auto ymd = year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)};
  // Rejects days the month lacks, such as 30 February, which the 1 to 31 check lets through.
  if (!ymd.ok()) return bad();
  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00. Second 60 rolls over into
  // the next minute.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(s) + frac - offset;
  return time_point_cast<core::WallClock::duration>(tp);
}

Result<std::string> randomBatchID(const core::RandomSource& source) {
  auto hex = TRY_WRAP("generate transcript batch id", core::randomHex(8, source));
  return "b_" + hex;
}

}  // namespace storage
