// JSON at module edges: parsing without exceptions and small typed readers.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace core {

// Serialising and destroying a document recurse once per level, so text nested
// deeper than this is refused before it becomes a document.
inline constexpr int kMaxJsonDepth = 64;

struct JsonLimits {
  int maxDepth = kMaxJsonDepth;
  // Upper bound on the values (scalars and containers) in the text; 0: none. A
  // document takes several times the memory of its text, most for many small values.
  std::size_t maxValues = 0;
};

// Parses `text`; the error carries the parser's description (its quoted part clipped).
Result<Json> parseJson(std::string_view text, JsonLimits limits = {});

}  // namespace core
