// The per-target token file: read (a corrupt file is deleted), atomic
// replacement with owner-only permissions, and removal.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "velmora/records.hpp"

namespace velmora {

// The stored token, or none when the file is missing or corrupt (then deleted).
core::Result<std::optional<Token>> loadToken(const std::string& path);
// Writes through a temporary file in the same 0700 directory, renamed over
// `path`; the file is 0600 and never visible half-written.
core::Status saveToken(const std::string& path, const Token& token);
// Deletes the file; a missing file is fine.
core::Status removeToken(const std::string& path);

}  // namespace velmora
