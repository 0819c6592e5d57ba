// Parses a JSON-lines text (log files) into one value per line.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace testsupport {

inline std::vector<core::Json> parseJsonLines(const std::string& text) {
  std::vector<core::Json> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(core::parseJson(text.substr(start, nl - start)).value());
    start = nl + 1;
  }
  return out;
}

}  // namespace testsupport
