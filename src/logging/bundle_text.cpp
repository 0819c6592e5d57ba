// The readable log bundle: section discovery, bounded line reading and the
// "key=value" form of JSON log lines.
#include "logging/bundle.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"

namespace logging {

namespace {

constexpr std::string_view kWorkerLog = "hypotheses-worker.log";
constexpr std::string_view kAppLogTitle = "Velmora Live app";
// A longer line is taken for a damaged file: reading stops there.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// Lines read before a failure stay here beside the error, so sectionText can show both.
struct FileLines {
  std::vector<std::string> lines;  // trimmed, blank ones dropped
  std::optional<core::Error> err;
};

// A missing file reads as empty.
FileLines readLogLines(const std::string& path) {
  FileLines out;
  // The "e" flag keeps the descriptor from being inherited by programs the process executes.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) {
    if (errno != ENOENT) out.err = core::sysError("open", path, errno);
    return out;
  }
  // getline allocates this buffer and grows it as needed, reusing it for each line. Kept lines are
  // copied out of it, and the single free after the loop also covers the early break.
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f.get())) >= 0) {
    std::string_view raw(buf, static_cast<size_t>(n));
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    // The newline is not counted, so a line of exactly 1,048,576 bytes still passes.
    if (raw.size() > kMaxLineBytes) {
      out.err = core::Error(fmt::format("line {} is longer than 1 MiB", out.lines.size() + 1));
      break;
    }
    if (auto line = core::trimView(raw); !line.empty()) out.lines.emplace_back(line);
  }
  // getline returns -1 at the end of the file as well as on an error, and ferror tells them apart.
  // An error already set by the length check is kept.
  if (!out.err && std::ferror(f.get())) out.err = core::sysError("read", path, errno);
  std::free(buf);
  return out;
}

std::string formatNumber(double v) {
  // Whole numbers lose their fraction and exponent, so 1500.0 prints as 1500; from 1e21 on the
  // short form 1e+21 is used.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// Empty for a value that is left out.
std::string formatValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return formatNumber(v.get<double>());
    case nlohmann::json::value_t::array:
    // An indent of -1 keeps nested values compact and on a single line.
    case nlohmann::json::value_t::object: return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default: return "";
  }
}

bool isRunLog(std::string_view name) { return name.starts_with("run-"); }

// The result is the first sort key in discoverLogSections, so a lower number comes earlier in the
// bundle.
int groupOf(std::string_view name) { return isRunLog(name) ? 0 : name == kWorkerLog ? 1 : 2; }

std::string titleFor(std::string_view name) {
  if (isRunLog(name)) return std::string(kAppLogTitle);
  if (name == kWorkerLog) return "Hypotheses worker";
  // Cuts the four characters of ".log", so "notes.log" becomes "notes". The name must end that
  // way, which discoverLogSections checks before calling.
  return std::string(name.substr(0, name.size() - 4));
}

bool isDirectoryEntry(const std::string& dir, const dirent& e) {
  // Some file systems do not report a type, and only then is lstat needed. It does not follow
  // links, so a link to a folder is not counted as a folder on either path.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st{};
  return ::lstat(core::joinPath(dir, e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string utcNowSeconds() {
  return formatLogTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string hostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string bundleLogDir() {
  if (auto path = Path(); !path.empty()) return core::dirName(path);
  const char* env = std::getenv("LOG_DIR");
  auto dir = env ? core::trim(env) : std::string();
  return dir.empty() ? std::string("./logs") : dir;
}

core::Result<std::vector<LogSection>> discoverLogSections(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<LogSection>{};
    return core::fail(core::sysError("open", dir, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and leaves errno alone at the end, hence
  // the zero here.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // The diagnostics archive adds latest.log itself after these sections, so listing it here
    // would add the same entry name twice.
    if (!name.ends_with(".log") || name == "latest.log" || isDirectoryEntry(dir, *e)) continue;
    names.emplace_back(name);
  }
  if (errno != 0) return core::fail(core::sysError("read", dir, errno));
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::pair(groupOf(a), std::string_view(a)) < std::pair(groupOf(b), std::string_view(b));
  });
  std::vector<LogSection> out;
  for (auto& name : names) out.push_back({titleFor(name), core::joinPath(dir, name)});
  return out;
}

std::string readableLogLine(std::string_view line) {
  auto trimmed = core::trimView(line);
  auto j = nlohmann::json::parse(trimmed, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value, which is not an object. Plain
  // text, arrays and bare numbers therefore all come back as trimmed text.
  if (!j.is_object()) return std::string(trimmed);

  std::string out;
  // Values are written without quotes or escapes, so the result is for reading and cannot be split
  // back into pairs reliably. Nulls and empty strings drop their key as well.
  auto addPair = [&](const std::string& key, const nlohmann::json& value) {
    auto text = formatValue(value);
    if (text.empty()) return;
    if (!out.empty()) out += ' ';
    out += key + "=" + text;
  };
  static const std::vector<std::string> leading = {"time",       "level",    "component", "call_id",
                                                   "session_id", "batch_id", "msg"};
  // Takes the keys in this fixed order, whatever their order in the line: {"msg":"pull
  // failed","level":"error"} becomes "level=error msg=pull failed".
  for (const auto& key : leading)
    if (auto it = j.find(key); it != j.end()) addPair(key, *it);
  // nlohmann::json keeps object keys sorted, which is the order wanted for the rest.
  for (const auto& [key, value] : j.items()) {
    if (std::find(leading.begin(), leading.end(), key) != leading.end()) continue;
    if (key == "log_file" || key == "log_path" || key == "pid") continue;
    addPair(key, value);
  }
  // An object that yields no pairs, such as {} or {"pid":7}, is shown as its raw text so the line
  // does not disappear.
  return out.empty() ? std::string(trimmed) : out;
}

std::string sectionText(const LogSection& s) {
  if (s.path.empty()) return fmt::format("──────── {} (missing) ────────\n(log file not found)\n", s.title);
  auto name = core::baseName(s.path);
  auto read = readLogLines(s.path);
  // The line count is given only after a complete read, since after an error it would cover just
  // part of the file.
  std::string out = read.err ? fmt::format("──────── {} ({}) ────────\n", s.title, name)
                             : fmt::format("──────── {} ({}, {} lines) ────────\n", s.title, name, read.lines.size());
  for (const auto& line : read.lines) out += readableLogLine(line) + "\n";
  if (read.err) out += fmt::format("(read error: {})\n", read.err->message());
  else if (read.lines.empty()) out += "(empty)\n";
  return out;
}

core::Result<std::string> BundleText() {
  auto dir = bundleLogDir();
  auto sections = TRY(discoverLogSections(dir));
  std::string out = "=== Velmora — session logs ===\n";
  out += "Exported: " + utcNowSeconds() + "\n";
  if (auto host = hostName(); !host.empty()) out += "Host: " + host + "\n";
  out += "Log dir: " + dir + "\n";
  // Counts the sections found, so latest.log is not included.
  out += fmt::format("Files: {}\n", sections.size());
  for (const auto& s : sections) out += "\n" + sectionText(s);
  return out;
}

}  // namespace logging
