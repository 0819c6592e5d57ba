// What the researcher is told while the disk refuses the recording: the audio is
// kept in memory and saved once space is freed, or (held as long as it can be)
// newer audio is being lost. Cleared when everything is written again.
#pragma once

#include <functional>
#include <string_view>

#include "audio/recording_file.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"

namespace app {

inline constexpr std::string_view kDiskHoldingMessage =
    "Disk full. The recording is kept in memory and saved as soon as space is freed.";
inline constexpr std::string_view kDiskLosingMessage =
    "Disk still full. Audio is being lost now: free space to save the recording.";
inline constexpr std::string_view kDiskFailedMessage = "Could not write audio. The recording stays open.";

class DiskNotice {
 public:
  using Notify = std::function<void(bool down, std::string_view message)>;
  DiskNotice(Notify notify, logging::Logger log) : notify_(std::move(notify)), log_(std::move(log)) {}

  // After each write into the recorder: the write's own result and the recorder's state.
  void observe(const core::Status& written, const audio::RecordingWriteState& state);

 private:
  Notify notify_;
  logging::Logger log_;
  std::string_view shown_;  // the message on screen, empty when none
};

}  // namespace app
