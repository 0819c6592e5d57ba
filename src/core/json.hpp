// JSON at module edges: parsing without exceptions and small typed readers.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace core {

// Parses `text`; the error carries the parser's description.
Result<Json> parseJson(std::string_view text);

}  // namespace core
