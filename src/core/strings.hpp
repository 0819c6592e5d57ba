// Text helpers shared by every module: trimming, case, and Go-style %q quoting.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Removes leading and trailing white space (ASCII space, \t \n \v \f \r).
std::string_view trimView(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality

// Double-quoted with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other
// control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for unprintable runes.
std::string quote(std::string_view s);

}  // namespace core
