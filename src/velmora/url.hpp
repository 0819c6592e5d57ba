// URL helpers of the cloud client: origin checks, path-segment escaping and
// form encoding, with the escaping rules the service expects.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora {

// scheme + "://" + host (with an explicit port) of an absolute http(s) URL;
// an error when `url` has no host or another scheme.
core::Result<std::string> httpOrigin(std::string_view url);

// Escapes `segment` so it stays one path segment ("a b/c" → "a%20b%2Fc").
std::string escapePathSegment(std::string_view segment);

using FormValues = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded, keys sorted, values query-escaped.
std::string encodeForm(FormValues values);

// `s` trimmed of white space, then of trailing "/".
std::string trimOrigin(std::string_view s);

}  // namespace velmora
