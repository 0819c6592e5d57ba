// The recording format of this machine (Ogg/Opus when ffmpeg is found, else WAV),
// cached for the process, and the recording file names built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/recorder.hpp"
#include "core/json_fwd.hpp"

namespace audio {

struct RecordingBackend {
  std::string Format;     // "ogg" or "wav"
  std::string Extension;  // ".ogg" or ".wav"
  std::string FFmpegPath;
  bool HasFFmpeg = false;
  bool HasFFprobe = false;
  std::string Reason;
  std::string DisplayName;
};
void to_json(core::Json& j, const RecordingBackend& b);

// The cached backend; the first call (or the first after a reset) searches PATH.
RecordingBackend DetectRecordingBackend();
void ResetRecordingBackendCache();

// "call_<id>" and "soundcheck_<n>" with the backend's extension.
std::string RecordingFileName(int64_t callID);
std::string SoundCheckFileName(int64_t unixSeconds);

// A recorder for `path`, whose extension must match the backend's format.
core::Result<std::unique_ptr<SessionRecorder>> OpenSessionRecorder(const std::string& path, int sampleRate);

// The free space where recordings are kept and how many seconds of a recording in
// the backend's format it holds. `dir` may not exist yet: its nearest existing
// parent folder is asked.
struct RecordingSpace {
  int64_t freeBytes = 0;
  int64_t seconds = 0;
};
core::Result<RecordingSpace> RecordingSpaceIn(const std::string& dir, const RecordingBackend& backend, int sampleRate);

// The lower-cased extension of the last path element, with its dot ("" when none).
std::string lowerExtension(std::string_view path);

}  // namespace audio
