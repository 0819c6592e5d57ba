// The user's stored settings merged over the environment baseline: the payload
// the interface sends, its validation, the stored row it becomes, and the view
// the interface shows (with what the auto-tuner changed since the last save).
// Pure functions: the application reads and writes the row and the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "storage/settings_row.hpp"

namespace config {

// The only speech models a save accepts.
inline constexpr std::string_view kSupportedSTTModels[] = {"universal-streaming-multilingual", "universal-3-6-pro",
                                                           "u3-rt-pro"};

// What the settings screen sends. Numbers of 0 or less (confidence, silences)
// mean "the environment value applies".
struct AppSettingsPayload {
  std::string AudioSource;
  std::string MicSource;  // empty: the default microphone
  std::string STTModel;
  int64_t MaxSpeakers = 0;
  double EOTConfidence = 0;
  int64_t MinTurnSilenceMs = 0;
  int64_t MaxTurnSilenceMs = 0;
  std::string VelmoraTarget;  // accepted and ignored: the active target is stored
  std::string ExportDir;      // browser-mode exports; empty: EXPORT_DIR or ~/Downloads
  std::optional<bool> ReduceEcho;  // absent: the default
};
void to_json(core::Json& j, const AppSettingsPayload& p);
void from_json(const core::Json& j, AppSettingsPayload& p);

// A snapshot of the speech-to-text settings; its JSON is the row's manual baseline.
struct STTBaseline {
  std::string STTModel;
  int64_t MaxSpeakers = 0;
  double EOTConfidence = 0;
  int64_t MinTurnSilenceMs = 0;
  int64_t MaxTurnSilenceMs = 0;
  bool operator==(const STTBaseline&) const = default;
};
void to_json(core::Json& j, const STTBaseline& b);
std::string STTBaselineJSON(const STTBaseline& b);
STTBaseline baselineOfRow(const storage::AppSettings& row);
STTBaseline baselineOfConfig(const Config& c);

struct AutoTuneDiffView {
  STTBaseline Baseline;  // what the user last saved
  STTBaseline Current;   // what is stored now, after tuning
  std::string Reason, Message;
};
void to_json(core::Json& j, const AutoTuneDiffView& d);

// The active cloud target as the view names it.
struct TargetInfo {
  std::string ID;
  std::string BaseURL;
};

struct AppSettingsView {
  std::string AudioSource, MicSource, STTModel;
  int64_t MaxSpeakers = 0;
  double EOTConfidence = 0;
  int64_t MinTurnSilenceMs = 0, MaxTurnSilenceMs = 0;
  std::string VelmoraTarget, VelmoraBaseURL;
  bool HasAPIKey = true;  // speech-to-text credentials come from the cloud lease
  std::string ExportDir;
  bool ReduceEcho = true;
  std::optional<AutoTuneDiffView> AutoTuneDiff;
};
void to_json(core::Json& j, const AppSettingsView& v);

// The stored row over the environment configuration; without a row the configuration as it is.
Config MergeSettingsRow(bool rowExists, Config c, const storage::AppSettings& row);
// The same merge with settings the user has not saved.
Config ConfigFromSettingsPayload(Config c, const AppSettingsPayload& p);
// The first failing check's message; texts are checked trimmed.
core::Status ValidateSettingsPayload(const AppSettingsPayload& p);
// The row a save stores: texts trimmed, no baselines, the active target.
storage::AppSettings SettingsPayloadToStorage(const AppSettingsPayload& p, std::string_view activeTarget);
// The row describing a configuration (seeds the row at the first session).
storage::AppSettings SettingsPayloadFromConfig(const Config& c, std::string_view activeTarget);
AppSettingsView ConfigToSettingsView(const Config& c, const TargetInfo& target);
AppSettingsView SettingsViewWithAutoTuneDiff(bool rowExists, const Config& c, const storage::AppSettings& row,
                                             const TargetInfo& target);
// None for empty or malformed text.
std::optional<STTBaseline> ParseSTTBaseline(std::string_view text);
// None unless a baseline and a tune record exist and the stored values differ from the baseline.
std::optional<AutoTuneDiffView> AutoTuneDiffFromSettings(const storage::AppSettings& row);

}  // namespace config
