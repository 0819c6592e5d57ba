#include "core/json.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace core {

namespace {

// One pass over the text outside its strings: the deepest nesting and an upper
// bound on the number of values (every value but the first follows a separator
// or opens a container). Stops early once a limit is passed.
Status checkShape(std::string_view text, const JsonLimits& limits) {
  int depth = 0;
  std::size_t values = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) return failf("JSON nested deeper than {} levels", limits.maxDepth);
        ++values;
        break;
      case ']':
      case '}': --depth; break;
      case ',': ++values; break;
      default: break;
    }
    if (limits.maxValues != 0 && values > limits.maxValues) {
      return failf("JSON holds more than {} values", limits.maxValues);
    }
  }
  return {};
}

}  // namespace

Result<Json> parseJson(std::string_view text, JsonLimits limits) {
  TRY(checkShape(text, limits));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // The parser repeats the token it stopped at, which may be most of the text.
    return fail(clipText(e.what(), 2 * kMaxQuotedBytes));
  }
}

}  // namespace core
