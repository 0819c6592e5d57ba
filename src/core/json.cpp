#include "core/json.hpp"

namespace core {

Result<Json> parseJson(std::string_view text) {
  auto parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    try {
      (void)Json::parse(text);
    } catch (const Json::exception& e) {
      return fail(e.what());
    }
    return fail("invalid JSON");
  }
  return parsed;
}

}  // namespace core
