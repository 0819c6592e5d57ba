// The baseline configuration from the environment and ".env" files, and the
// packaged-application data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace config {

inline constexpr const char* kDefaultSystemSource = "@DEFAULT_SYSTEM@";
inline constexpr const char* kDefaultMicSource = "@DEFAULT_SOURCE@";
inline constexpr const char* kDefaultModel = "universal-streaming-multilingual";
inline constexpr const char* kDefaultDBPath = "./talvo.sqlite";
inline constexpr const char* kDefaultRecordingsDir = "./recordings";
// Recordings hold other people's voices: only this user may list or read them.
inline constexpr unsigned kRecordingsDirMode = 0700;

// The value of the Authorization header for the speech-to-text proxy, asked for at
// every connection, so a session longer than an access token's life presents a
// current one. `rejected` is a value the proxy has just refused at the handshake
// (empty otherwise): the answer is then a renewed value, or the same one when there
// is nothing better.
using ProxyCredential = std::function<core::Result<std::string>(const core::Context& ctx, std::string_view rejected)>;

struct Config {
  std::string AudioSource;
  std::string DBPath;
  std::string RecordingsDir;
  std::string MicSource;
  double MicGain = 4.0;
  std::string STTProxyURL;
  ProxyCredential STTProxyAuth;
  std::string ModelID;
  int SampleRate = 16000;
  int MaxSpeakers = 0;
  double EOTConfidenceThreshold = 0.55;
  int MinTurnSilenceMs = 450;
  int MaxTurnSilenceMs = 1500;
  std::string STTLanguage;
  std::string ExportDir;  // browser-mode exports: EXPORT_DIR made absolute, or ~/Downloads
  bool ReduceEcho = true;  // cancel the speakers' echo in the microphone
};

// Reads the variables with their defaults. Only reads the environment: the ".env"
// files were applied once at process start, so operations on any thread may call it.
core::Result<Config> Load();
// DB_PATH or "./talvo.sqlite", read as Load reads it.
std::string LoadDBPath();
// EXPORT_DIR (trimmed, made absolute), or ~/Downloads.
std::string exportDirFromEnv();
// Applies one environment file: variables already present in the environment win.
// Writes the environment, so it runs only at process start, before any other thread.
void loadDotEnv(const std::string& path);
// Packaged mode: prepares the data directory and rewrites the environment to it.
void PreparePackagedApp();
// As PreparePackagedApp for a given build channel.
void preparePackagedAppForChannel(std::string_view channel);

// The packaged data directory ($XDG_DATA_HOME/Velmora, default ~/.local/share/Velmora),
// empty when no home directory is known.
std::string packagedDataDir();
// Whether this build runs as an installed application (channel "prod" or "dev").
bool usePackagedDataDir(std::string_view channel);
// The desktop window's own web storage (local storage, caches), absolute: "webview"
// in the packaged data directory, or in the working directory for a developer build.
std::string webViewDir();

// Environment readers: trimmed; unset, empty or blank counts as absent.
std::string getenvTrimmed(const char* name);
std::string firstEnv(std::initializer_list<const char*> names);
int64_t parseIntEnv(const char* name, int64_t fallback);
double parseFloatEnv(const char* name, double fallback);

}  // namespace config
