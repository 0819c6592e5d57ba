// The readable log bundle: every .log file of the log folder merged into one
// text for support, each JSON line shown as "key=value" pairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace logging {

// One log file taken into the bundle.
struct LogSection {
  std::string title;
  std::string path;
};

// The folder of the current run file; before Init, LOG_DIR or "./logs".
std::string bundleLogDir();

// The .log files of `dir` except latest.log: run files first, then the worker's
// log, then the rest, each group by name. A missing folder has none.
core::Result<std::vector<LogSection>> discoverLogSections(const std::string& dir);

// A JSON object line as "time=… level=… component=… call_id=… session_id=…
// batch_id=… msg=…" and then the other keys by name; any other line as it is.
std::string readableLogLine(std::string_view line);

// The section of one file: a header, then its lines in readable form. An unreadable
// file shows the lines read before the failure and the read error.
std::string sectionText(const LogSection& section);

// Header lines and every section of bundleLogDir(); fails only when the folder
// cannot be listed.
core::Result<std::string> BundleText();

// The host name, empty when unknown.
std::string hostName();
// UTC now, RFC 3339 to the second ("2025-03-01T14:05:02Z").
std::string utcNowSeconds();

}  // namespace logging
