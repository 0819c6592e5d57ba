// Test helper (header-only, needs velmora_logging): logs into a temporary folder
// for the helper's lifetime so a test can count the lines with a given message.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "logging/logger.hpp"
#include "logging/testing.hpp"
#include "temp_dir.hpp"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() { path_ = logging::Init({.dir = dir_.file("logs")}).value(); }
  ~LogCapture() { logging::resetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int count(std::string_view msg) const {
    auto text = core::readFile(path_).value();
    int n = 0;
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      auto line = core::parseJson(text.substr(start, nl - start)).value();
      if (line["msg"] == msg) ++n;
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
