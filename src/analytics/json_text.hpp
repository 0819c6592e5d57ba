// JSON text of stored analytics values: invalid UTF-8 coming from the interface or
// the environment is replaced instead of losing the event.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace analytics {

inline std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace analytics
