// Structured JSON-lines logging: a run file and latest.log per process, with
// component and session loggers whose attributes keep the order they were added.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug" → Debug, "warn"/"warning" → Warn, "error" → Error, anything else Info.
Level parseLevel(std::string_view text);

struct Attr {
  using Value = std::variant<std::string, int64_t, double, bool>;
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const core::Error& e) : key(std::move(k)), value(e.message()) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)), value(static_cast<double>(v)) {}
};
using Attrs = std::vector<Attr>;

class Logger {
 public:
  Logger() = default;
  // A logger that adds `attrs` to every line after its own.
  Logger with(Attrs attrs) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }
  bool enabled(Level level) const;

 private:
  std::shared_ptr<const Attrs> attrs_;
};

struct Options {
  std::string dir;          // empty: "./logs"
  Level level = Level::Info;
  bool mirrorToStderr = false;
  int maxAgeDays = 0;       // 0 or less: 14 days
};

// Reads LOG_DIR, LOG_LEVEL and LOG_STDOUT, then Init. Returns the run file path.
core::Result<std::string> InitFromEnv();
// Sets up the files once per process; a second call returns the first path.
core::Result<std::string> Init(const Options& opts);
// Closes latest.log, then the run file; returns the first error.
core::Status Close();
// The run file's path, empty before Init.
std::string Path();

Logger L();
Logger Component(std::string_view name);
// The component logger with the positive ones of call_id, session_id, batch_id.
Logger WithSession(std::string_view component, int64_t callID, int64_t sessionID, int64_t batchID);

// Removes run-*.log files older than maxAge from dir; other files are kept.
void purgeOldLogs(const std::string& dir, std::chrono::system_clock::duration maxAge);
// RFC 3339 UTC with up to nine fraction digits, trailing zeros removed.
std::string formatLogTime(std::chrono::system_clock::time_point t);

}  // namespace logging
