// What a caller of the transcribing audio pipeline chooses per run: the live
// session and the speech-to-text test run the same tasks with different hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/speaker_ids.hpp"

namespace app {

struct PipelineHooks {
  // Each time the stream reports that it is ready (after every reconnection too).
  std::function<void()> onReady;
  std::function<void(std::string_view text, const storage::BatchSpeakerMeta& meta)> onPartial;
  std::function<void(std::string_view text, const storage::BatchSpeakerMeta& meta)> onCommitted;
  // Level percentages of system audio and microphone, 10 pairs a second; optional.
  std::function<void(double systemPct, double micPct)> onLevels;
  bool recordAudio = false;
  std::string audioPath;
  // The live session's recording: the path recorded on the call and the session
  // whose close takes the recorder. Empty and 0 for the test.
  std::string recordingRel;
  int64_t sessionID = 0;
  int64_t logCallID = 0;
  std::string logLabel;
  bool enableAutoTune = false;
};

}  // namespace app
