/*
 * Turns each log call into one JSON object on its own line and appends it to a run file and to
 * latest.log, or to standard error when no files are open. One process-wide sink holds the
 * descriptors, level and path, while Logger values carry just their attributes and all write
 * through that sink. Init purges old run files, opens the new pair and only then marks the files
 * as open. Close drops the descriptors but leaves the sink marked as initialised, so a later Init
 * returns the earlier path without reopening anything.
 */
#include "logging/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/strings.hpp"
#include "logging/testing.hpp"

namespace logging {

namespace {

struct Sink {
  std::mutex mu;  // set-up, Path and Close
  // Held for each line's file writes and by Close, so a descriptor is never closed
  // (and its number reused by another file) while a line is being written to it.
  // Taken after `mu`.
  std::mutex writeMu;
  bool initialized = false;
  int runFd = -1;     // guarded by writeMu
  int latestFd = -1;  // guarded by writeMu
  std::string path;
  std::atomic<bool> mirror{false};
  std::atomic<int> level{static_cast<int>(Level::Info)};
  // Tells log() that fixedAttrs is complete. Init sets it after filling that string, which is why
  // log() can read the string without taking a lock.
  std::atomic<bool> filesOpen{false};
  std::string fixedAttrs;  // ,"pid":N,"log_file":"..." once initialised
};

Sink& sink() {
  static Sink* s = new Sink();  // outlives every static logger
  return *s;
}

// Appends `s` as a quoted JSON string. Bytes from 0x80 up are copied as they are, apart from the
// two separators handled below, so UTF-8 text stays readable.
void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which some readers
          // take for line ends. The extra step of two skips the trailing bytes, as the loop itself
          // advances past the first.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Starts with a comma, so it may only be used after an earlier member of the object; in a log line
// that is "msg".
void appendAttr(std::string& out, const Attr& a) {
  out.push_back(',');
  appendEscaped(out, a.key);
  out.push_back(':');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) appendEscaped(out, v);
        else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for infinity or NaN, so those are written as quoted text to keep
          // the line parseable.
          if (std::isfinite(v)) out += fmt::format("{}", v);
          else appendEscaped(out, fmt::format("{}", v));
        } else out += fmt::format("{}", v);
      },
      a.value);
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "INFO";
}

// A write may take just part of the line: if 60 of 100 bytes go out, the next pass sends the
// remaining 40. An interrupted call is repeated.
void writeAll(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors of log files are ignored
    off += static_cast<size_t>(n);
  }
}

// Gives the epoch as 19700101-000000. The fixed width makes names sort by time, and the resolution
// is one second.
std::string utcRunStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool truthy(std::string_view v) {
  auto t = core::toLower(core::trimView(v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::trim(v) : std::string();
}

}  // namespace

Level parseLevel(std::string_view text) {
  auto t = core::toLower(core::trimView(text));
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  auto frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which become -1 and 999999999.
  if (frac < 0) frac += 1'000'000'000, --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    auto digits = fmt::format("{:09}", frac);
    // 120000000 ns becomes ".12". The fraction is non-zero here, so at least one digit remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

// Copies the existing attributes into a new list, so this logger and others sharing its list are
// unaffected. A repeated key is appended again, not replaced.
Logger Logger::with(Attrs attrs) const {
  auto merged = std::make_shared<Attrs>();
  if (attrs_) *merged = *attrs_;
  for (auto& a : attrs) merged->push_back(std::move(a));
  Logger l;
  l.attrs_ = std::move(merged);
  return l;
}

// Relies on the numeric order of Level: with the threshold at Warn (4), Info (0) is dropped and
// Error (8) passes.
bool Logger::enabled(Level level) const { return static_cast<int>(level) >= sink().level.load(); }

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(level)) return;
  auto& s = sink();
  std::string line;
  line.reserve(160);
  line += "{\"time\":\"" + formatLogTime(std::chrono::system_clock::now()) + "\",\"level\":\"" + levelName(level) +
          "\",\"msg\":";
  appendEscaped(line, msg);
  if (s.filesOpen.load()) line += s.fixedAttrs;
  if (attrs_)
    for (auto& a : *attrs_) appendAttr(line, a);
  for (auto& a : attrs) appendAttr(line, a);
  line += "}\n";

  // Stays false before Init and after Close, in which case the line goes to standard error instead
  // of being lost.
  bool toFiles = false;
  {
    // The descriptor is tested under the lock, not inferred from filesOpen, because Close may have
    // run since that flag was read. Holding the lock for both writes also gives the two files the
    // same line order.
    std::lock_guard lock(s.writeMu);
    if (s.runFd >= 0) {
      toFiles = true;
      writeAll(s.runFd, line);
      writeAll(s.latestFd, line);
    }
  }
  // Outside the lock: a stalled reader of standard error must not hold up Close.
  if (!toFiles || s.mirror.load()) writeAll(2, line);
}

void purgeOldLogs(const std::string& dir, std::chrono::system_clock::duration maxAge) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto cutoff = std::chrono::system_clock::now() - maxAge;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("run-") || !name.ends_with(".log")) continue;
    std::string full = core::joinPath(dir, name);
    struct stat st{};
    // lstat does not follow links, so a symbolic link with a matching name is skipped along with
    // folders.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Age is judged by last modification, not by the time in the name, so a file still being
    // written to is kept.
    if (mtime < cutoff) ::unlink(full.c_str());
  }
  ::closedir(d);
}

core::Result<std::string> Init(const Options& opts) {
  auto& s = sink();
  std::unique_lock lock(s.mu);
  if (s.initialized) return s.path;

  std::string dir = core::trim(opts.dir);
  if (dir.empty()) dir = "./logs";
  // Lines quote user text and paths: the folder and the files are the user's alone.
  if (auto st = core::makeDirs(dir, 0700); !st) return core::fail(core::wrap("create log dir", st.error()));

  auto maxAge = opts.maxAgeDays > 0 ? std::chrono::hours(24 * opts.maxAgeDays) : std::chrono::hours(24 * 14);
  purgeOldLogs(dir, maxAge);

  std::string path = core::joinPath(dir, "run-" + utcRunStamp(std::chrono::system_clock::now()) + ".log");
  int runFd = TRY_WRAP("open log file", core::openPrivateFile(path, O_WRONLY | O_APPEND));

  // Removing the name first means a new file is created: a process that still has the former
  // latest.log open keeps writing to its own file, and a link left under that name is not
  // followed.
  std::string latest = core::joinPath(dir, "latest.log");
  ::unlink(latest.c_str());
  auto latestFd = core::openPrivateFile(latest, O_WRONLY | O_TRUNC | O_APPEND);
  if (!latestFd) {
    ::close(runFd);
    return core::fail(core::wrap("open latest log", latestFd.error()));
  }

  {
    std::lock_guard writeLock(s.writeMu);
    s.runFd = runFd;
    s.latestFd = *latestFd;
  }
  s.path = path;
  s.mirror = opts.mirrorToStderr;
  s.level = static_cast<int>(opts.level);
  s.fixedAttrs.clear();
  appendAttr(s.fixedAttrs, Attr("pid", static_cast<int64_t>(::getpid())));
  appendAttr(s.fixedAttrs, Attr("log_file", path));
  s.initialized = true;
  // Must come after fixedAttrs is filled, as log() reads that string without a lock once this is
  // true.
  s.filesOpen = true;
  lock.unlock();

  // Already carries pid and log_file, since the files are open by now. A threshold above Info
  // filters it out like any other line.
  Component("app").info("log.init");
  return path;
}

// Unset variables read as empty, which leads to "./logs", Info and no mirroring; maxAgeDays stays
// 0, so the 14-day limit applies.
core::Result<std::string> InitFromEnv() {
  Options o;
  o.dir = envTrimmed("LOG_DIR");
  o.level = parseLevel(envTrimmed("LOG_LEVEL"));
  o.mirrorToStderr = truthy(envTrimmed("LOG_STDOUT"));
  return Init(o);
}

core::Status Close() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  std::lock_guard writeLock(s.writeMu);
  s.filesOpen = false;
  std::optional<core::Error> first;
  // Both descriptors are closed and reset even if the first close fails, so calling Close again
  // does nothing and succeeds.
  for (int* fd : {&s.latestFd, &s.runFd}) {
    if (*fd >= 0 && ::close(*fd) != 0 && !first) first = core::sysError("close", "", errno);
    *fd = -1;
  }
  if (first) return core::fail(*first);
  return {};
}

std::string Path() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  return s.path;
}

Logger L() { return Logger(); }

Logger Component(std::string_view name) { return Logger().with({Attr("component", name)}); }

// IDs of zero or less are left out: with call 7, session 0 and batch 3, the lines carry call_id
// and batch_id but no session_id.
Logger WithSession(std::string_view component, int64_t callID, int64_t sessionID, int64_t batchID) {
  Attrs attrs{Attr("component", component)};
  if (callID > 0) attrs.emplace_back("call_id", callID);
  if (sessionID > 0) attrs.emplace_back("session_id", sessionID);
  if (batchID > 0) attrs.emplace_back("batch_id", batchID);
  return Logger().with(std::move(attrs));
}

void resetForTesting() {
  // Has to run before the lock below is taken: Close locks the same non-recursive mutex.
  Close();
  auto& s = sink();
  std::lock_guard lock(s.mu);
  s.initialized = false;
  s.path.clear();
  s.level = static_cast<int>(Level::Info);
  s.mirror = false;
}

}  // namespace logging
