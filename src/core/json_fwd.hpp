// The project's JSON type without the full nlohmann header: records keep their
// key order, so everything uses ordered_json.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace core {
using Json = nlohmann::ordered_json;
}
