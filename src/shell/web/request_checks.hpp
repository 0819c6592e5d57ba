// The checks every browser-mode request passes: the server answers only pages of
// its own address (Host and Origin, against DNS rebinding and foreign sites) and
// only callers holding the per-run token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell::web {

// "127.0.0.1:<port>" or "localhost:<port>".
bool hostAllowed(std::string_view host, uint16_t port);
// No Origin (a non-browser client), or "http://127.0.0.1:<port>" / "http://localhost:<port>".
bool originAllowed(std::optional<std::string_view> origin, uint16_t port);
// "Bearer <token>", compared in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);
bool sameSecret(std::string_view a, std::string_view b);
// The path of a request target, without its query.
std::string_view targetPath(std::string_view target);
// The value of `key` in the target's query (percent-decoded), empty when absent.
std::string queryParam(std::string_view target, std::string_view key);

}  // namespace shell::web
