// Internal to the cloud client: turning a decoded JSON answer into a record.
#pragma once

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace velmora {

template <class T>
core::Result<T> decodeRecord(const core::Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return core::fail(core::wrap("decode Velmora response", core::Error(e.what())));
  }
}

}  // namespace velmora
