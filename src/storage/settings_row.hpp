// Records of the settings row (app_settings, id 1) and of one interface event
// for the ui_events table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace storage {

struct AppSettings {
  std::string AudioSource;
  std::string MicSource;  // empty: the default microphone
  std::string STTModel;   // as saved, not canonicalised
  int64_t MaxSpeakers = 0;
  double EOTConfidence = 0;
  int64_t MinTurnSilenceMs = 0;
  int64_t MaxTurnSilenceMs = 0;
  std::string STTManualBaselineJSON;
  std::string STTLastAutoTuneJSON;
  std::string VelmoraTarget;
  std::string UpdatedAt;
  std::string ExportDir;  // export_dir: browser-mode exports; empty: the environment's
  std::optional<bool> ReduceEcho;  // reduce_echo: echo reduction on the microphone; none: the default
};

struct UIEventInsert {
  std::string Event;
  std::string SubjectID;
  int64_t CallID = 0;  // 0 or less: none
  int64_t SessionID = 0;
  int64_t ResearchBatchID = 0;
  std::string PropsJSON;
  std::string ExperimentsJSON;
};

}  // namespace storage
