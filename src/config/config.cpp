/*
 * Builds the program's settings from environment variables, filling in defaults for what is blank
 * or malformed. The process environment is the shared state: in packaged mode the data directory's
 * .env file and absolute paths are written into it first, and Load then reads the result.
 * PreparePackagedApp therefore has to run before Load or LoadDBPath, and before other threads use
 * the environment, since setenv is not safe alongside concurrent reads. Outside the packaged
 * channels that step does nothing and the environment is read as it stands.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "config/baked.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"

namespace config {

namespace {

constexpr size_t kMaxEnvLine = 64 * 1024;

// Leaves an absolute value alone and anchors the rest in `dataDir`: with /data, "a/b.db" becomes
// /data/a/b.db, and a blank value becomes /data plus the default name.
void setAbsEnv(const std::string& dataDir, const char* name, const char* defaultName) {
  std::string v = getenvTrimmed(name);
  if (v.empty()) v = core::joinPath(dataDir, defaultName);
  else if (!core::isAbsPath(v)) v = core::joinPath(dataDir, v);
  else return;
  ::setenv(name, v.c_str(), 1);
}

// Monitor names are real sources here, so only a missing value needs the default alias.
void rewritePackagedAudio() {
  if (getenvTrimmed("AUDIO_SOURCE").empty()) ::setenv("AUDIO_SOURCE", kDefaultSystemSource, 1);
}

// Bundled executables do not exist on this platform; packaged mode comes from the channel.
bool runningInMacApp() { return false; }

void applyPackagedDataDir(const std::string& dataDir) {
  (void)core::makeDirs(core::joinPath(dataDir, "logs"), 0700);  // log lines quote user text
  (void)core::makeDirs(core::joinPath(dataDir, "recordings"), kRecordingsDirMode);
  // Loaded before the paths are settled, so that a relative DB_PATH from the file is anchored too.
  // In the other order the defaults would already be set and the file's values ignored.
  loadDotEnv(core::joinPath(dataDir, ".env"));
  setAbsEnv(dataDir, "DB_PATH", "talvo.sqlite");
  setAbsEnv(dataDir, "RECORDINGS_DIR", "recordings");
  setAbsEnv(dataDir, "LOG_DIR", "logs");
  rewritePackagedAudio();
}

}  // namespace

std::string getenvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::trim(v) : std::string();
}

// The first non-blank variable in list order wins; one holding just spaces is passed over.
std::string firstEnv(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = getenvTrimmed(n); !v.empty()) return v;
  return "";
}

int64_t parseIntEnv(const char* name, int64_t fallback) {
  std::string v = getenvTrimmed(name);
  if (v.empty()) return fallback;
  // strtoll alone would read "12ms" as 12, so anything but digits after one optional sign gives
  // the fallback, as does a lone "-".
  size_t start = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (start == v.size() || v.find_first_not_of("0123456789", start) != std::string::npos) return fallback;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
  // a good number.
  errno = 0;
  long long parsed = std::strtoll(v.c_str(), nullptr, 10);
  return errno == ERANGE ? fallback : parsed;
}

double parseFloatEnv(const char* name, double fallback) {
  std::string v = getenvTrimmed(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(v.c_str(), &end);
  // The whole text must be consumed: "0.5x" gives the fallback, not 0.5.
  if (end != v.c_str() + v.size() || errno == ERANGE) return fallback;
  return parsed;
}

// Adds the file's KEY=value lines to the environment without replacing what is there. For a key
// that appears twice the first line wins, because the second finds it set. A file that cannot be
// opened changes nothing.
void loadDotEnv(const std::string& path) {
  std::ifstream in(core::cleanPath(path), std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= kMaxEnvLine) return;  // an over-long line ends reading; earlier lines stay applied
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = core::trimView(line);
    if (t.empty() || t.front() == '#') continue;
    // Split at the first '=', so "A=b=c" gives A the value "b=c".
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = core::trim(t.substr(0, eq));
    // Quotes are stripped from both ends whether or not they pair up, and spaces inside them are
    // kept.
    std::string_view value = core::trimView(t.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A variable that exists but is empty still blocks the file's value, although getenvTrimmed
    // reads it as blank.
    if (key.empty() || std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), std::string(value).c_str(), 0);
  }
}

core::Result<Config> Load() {
  Config c;
  c.AudioSource = getenvTrimmed("AUDIO_SOURCE");
  c.DBPath = getenvTrimmed("DB_PATH");
  c.RecordingsDir = getenvTrimmed("RECORDINGS_DIR");
  c.MicSource = getenvTrimmed("MIC_SOURCE");
  c.MicGain = parseFloatEnv("MIC_GAIN", 4.0);
  c.ModelID = firstEnv({"ASSEMBLYAI_STT_MODEL", "STT_MODEL"});
  c.SampleRate = 16000;
  c.MaxSpeakers = static_cast<int>(parseIntEnv("MAX_SPEAKERS", 0));
  c.EOTConfidenceThreshold = parseFloatEnv("STT_EOT_CONFIDENCE", 0.55);
  c.MinTurnSilenceMs = static_cast<int>(parseIntEnv("STT_MIN_TURN_SILENCE_MS", 450));
  c.MaxTurnSilenceMs = static_cast<int>(parseIntEnv("STT_MAX_TURN_SILENCE_MS", 1500));

  if (c.ModelID.empty()) c.ModelID = kDefaultModel;
  if (c.DBPath.empty()) c.DBPath = kDefaultDBPath;
  if (c.RecordingsDir.empty()) c.RecordingsDir = kDefaultRecordingsDir;
  if (c.AudioSource.empty()) c.AudioSource = kDefaultSystemSource;
  // A negative gain returns to the default 4.0, while zero becomes 1.0, so Load does not hand out
  // a gain of zero.
  if (c.MicGain < 0) c.MicGain = 4.0;
  if (c.MicGain == 0) c.MicGain = 1.0;
  c.ExportDir = exportDirFromEnv();
  return c;
}

std::string exportDirFromEnv() {
  auto dir = getenvTrimmed("EXPORT_DIR");
  if (!dir.empty()) return core::absPath(dir);
  return core::joinPath(core::homeDir(), "Downloads");
}

std::string LoadDBPath() {
  std::string p = getenvTrimmed("DB_PATH");
  return p.empty() ? kDefaultDBPath : p;
}

bool usePackagedDataDir(std::string_view channel) {
  auto c = core::trimView(channel);
  return c == "prod" || c == "dev" || runningInMacApp();
}

// A relative XDG_DATA_HOME is ignored in favour of .local/share under the home directory. Empty
// means no home directory was found, and callers must check for it before joining paths.
std::string packagedDataDir() {
  std::string base = getenvTrimmed("XDG_DATA_HOME");
  if (base.empty() || !core::isAbsPath(base)) {
    std::string home = core::trim(core::homeDir());
    if (home.empty()) return "";
    base = core::joinPath(home, ".local/share");
  }
  return core::joinPath(base, "Velmora");
}

std::string webViewDir() {
  if (usePackagedDataDir(bakedChannel)) {
    if (auto dataDir = packagedDataDir(); !dataDir.empty()) return core::joinPath(dataDir, "webview");
  }
  return core::absPath("webview");
}

void PreparePackagedApp() { preparePackagedAppForChannel(bakedChannel); }

void preparePackagedAppForChannel(std::string_view channel) {
  if (!usePackagedDataDir(channel)) return;
  std::string dataDir = packagedDataDir();
  if (dataDir.empty()) return;
  applyPackagedDataDir(dataDir);
}

}  // namespace config
