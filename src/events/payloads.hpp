// Payload records of the events sent to the interface, with their wire names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json_fwd.hpp"

namespace events {

inline constexpr const char* kTranscriptPartial = "transcript:partial";
inline constexpr const char* kTranscriptCommitted = "transcript:committed";
inline constexpr const char* kCaptureStatus = "capture:status";
inline constexpr const char* kAudioLevels = "audio:levels";
inline constexpr const char* kAudioLevelWarning = "audio:level-warning";
inline constexpr const char* kSessionNotice = "session:notice";
inline constexpr const char* kSTTTuned = "stt:tuned";
inline constexpr const char* kTranscriptionError = "transcription:error";
inline constexpr const char* kLiveSyncPulled = "livesync:pulled";
inline constexpr const char* kRecordingExitBlocked = "recording:exit-blocked";
inline constexpr const char* kUploadProgress = "velmora:upload-progress";

// A line of the live transcript. A committed line's id is its stored batch id; a
// partial line's id is never one. OffsetMs is where the line is heard in the call's
// recording, and Timestamp its mm:ss.
struct TranscriptPayload {
  std::string ID, Speaker, Text, Timestamp;
  int64_t OffsetMs = 0;
  // The service's speaker, when it tells speakers apart; omitted when empty.
  std::string SpeakerID;
};
struct CaptureStatusPayload {
  std::string SourceLabel, SampleRate, STTStatus;
  int64_t LatencyMs = 0;
  std::string Message;  // omitted when empty
};
struct AudioLevelsPayload {
  double System = 0, Mic = 0;
};
struct AudioLevelWarningPayload {
  std::string Message;
};
struct SessionNoticePayload {
  std::string Kind;
  bool Down = false;
  std::string Message;  // omitted when empty
};
struct STTTunedPayload {
  std::string Message;
};
struct ErrorPayload {
  std::string Message;
};
struct VelmoraUploadProgressPayload {
  std::string Stage;
  int Percent = 0;  // clamped into 0..100 when serialised
};

void to_json(core::Json& j, const TranscriptPayload& p);
void to_json(core::Json& j, const CaptureStatusPayload& p);
void to_json(core::Json& j, const AudioLevelsPayload& p);
void to_json(core::Json& j, const AudioLevelWarningPayload& p);
void to_json(core::Json& j, const SessionNoticePayload& p);
void to_json(core::Json& j, const STTTunedPayload& p);
void to_json(core::Json& j, const ErrorPayload& p);
void to_json(core::Json& j, const VelmoraUploadProgressPayload& p);

// mm:ss from whole seconds; minutes are not wrapped into hours (2 h → 120:00).
std::string formatTimestamp(std::chrono::nanoseconds elapsed);

}  // namespace events
