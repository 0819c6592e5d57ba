// What a caller of the transcribing audio pipeline chooses per run: the live
// session and the speech-to-text test run the same tasks with different hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/speaker_ids.hpp"

namespace audio {
class SessionRecorder;
}

namespace app {

// A line of the transcript and where it is heard in the recording (ms).
using LineHandler =
    std::function<void(std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs)>;

struct PipelineHooks {
  // Each time the stream reports that it is ready (after every reconnection too).
  std::function<void()> onReady;
  // Each time a stream attempt ends: the transcript pauses until the next ready.
  std::function<void()> onStreamDown;
  LineHandler onPartial;
  LineHandler onCommitted;
  // Level percentages of system audio and microphone, 10 pairs a second; optional.
  std::function<void(double systemPct, double micPct)> onLevels;
  // Once per capture run, when the microphone is found to hear the system audio; optional.
  std::function<void()> onEchoHeard;
  // The session's recording, opened by the start and closed by the session's close.
  std::shared_ptr<audio::SessionRecorder> recorder;
  // Where this run starts in the call's recording (ms): the earlier runs' length.
  double recordingBaseMs = 0;
  // Without a session recorder: record into audioPath (the test's check recording).
  bool recordAudio = false;
  std::string audioPath;
  int64_t logCallID = 0;
  std::string logLabel;
  bool enableAutoTune = false;
};

}  // namespace app
