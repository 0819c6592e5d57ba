// Test helper (header-only, needs velmora_logging): logs into a temporary folder
// for the helper's lifetime so a test can count the lines with a given message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "json_lines.hpp"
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

  // The run's log file.
  const std::string& path() const { return path_; }

  int count(std::string_view msg) const { return static_cast<int>(lines(msg).size()); }

  // The lines with the given message, in order.
  std::vector<core::Json> lines(std::string_view msg) const {
    std::vector<core::Json> out;
    for (auto& line : parseJsonLines(core::readFile(path_).value()))
      if (line["msg"] == msg) out.push_back(std::move(line));
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace testsupport
