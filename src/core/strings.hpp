// Text helpers shared by every module: trimming, case, and Go-style %q quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Removes leading and trailing white space (ASCII space, \t \n \v \f \r).
std::string_view trimView(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality

// How much of a text error messages and log lines repeat: enough to recognise it,
// never enough for one request to flood the logs, the answer or the events.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// At most `maxBytes` of `s`, cut before a UTF-8 sequence, with "…" appended when cut.
std::string clipText(std::string_view s, std::size_t maxBytes = kMaxQuotedBytes);

// Double-quoted with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable runes.
// Text beyond kMaxQuotedBytes is left out and marked with "…" before the closing quote.
std::string quote(std::string_view s);

}  // namespace core
