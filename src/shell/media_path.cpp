/*
 * Parses a positive call id strictly out of a fixed path shape, without allocating.
 */
#include <charconv>

#include "shell/hooks.hpp"

namespace shell {

std::optional<int64_t> recordingCallID(std::string_view path) {
  constexpr std::string_view prefix = "/media/calls/", suffix = "/audio";
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  auto digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // For "12x" from_chars succeeds with 12 but stops at the x, so the end check is what rejects it.
  if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace shell
