// Generated at configure time from the VELMORA_BAKED_* cache variables.
#pragma once

namespace config {
inline constexpr const char* bakedChannel = "";
inline constexpr const char* bakedAPI = "";  // empty: developer build
inline constexpr const char* bakedWeb = "";
inline constexpr const char* bakedVersion = "0.1.9";
inline constexpr const char* bakedBranch = "";
}  // namespace config
