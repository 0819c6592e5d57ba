// Records read from and written to the local store, with their JSON forms for
// the interface (lower camel case keys, "omitted when empty" done explicitly).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace storage {

// One question of a project's question pack.
struct CoreQuestion {
  std::string ID;
  std::string Text;
};
void to_json(core::Json& j, const CoreQuestion& q);
void from_json(const core::Json& j, CoreQuestion& q);
// Decodes a JSON array of questions; empty text is the empty pack.
core::Result<std::vector<CoreQuestion>> decodeQuestions(std::string_view text);

struct ActiveCallSummary {
  bool Active = false;
  int64_t CallID = 0;
  std::string ProfileJSON;
  std::string UpdatedAt;
  std::string SpeakerStatus;
  std::string RespondentSpeakerID;
  int64_t FastForwardCount = 0;
  std::string StartedAt;
  std::string WorkerAliveAt;
  std::vector<CoreQuestion> Questions;
  std::string GuideJSON;
  int64_t GuideBlockIndex = 0;
  int64_t GuideQuestionIndex = 0;
};

// What the interface receives for the active call.
struct ActiveCallPayload {
  bool Active = false;
  int64_t CallID = 0;
  std::string ProfileJSON;
  std::string UpdatedAt;
  std::string SpeakerStatus;
  std::string RespondentSpeakerID;
  int64_t FastForwardCount = 0;
  std::string WorkerAliveAt;
  bool WorkerIsStale = false;
  std::vector<CoreQuestion> Questions;
  std::string StartedAt;
  std::string GuideJSON;
  int64_t GuideBlockIndex = 0;
  int64_t GuideQuestionIndex = 0;
};
void to_json(core::Json& j, const ActiveCallPayload& p);

struct EndedCallSummary {
  int64_t ID = 0;
  std::string Name;
  std::string ProfileJSON;
  std::string StartedAt;
  std::string EndedAt;
  std::string LiveSourceID;
  std::string CoreInterviewID;
  std::string CoreWebURL;
  std::string SyncState;
  std::string SyncError;
  bool HasAudio = false;
  bool RecordingOnly = false;
  bool RemoteOnly = false;
  bool Trashed = false;
  int64_t Number = 0;      // its place among its project's calls, counting from 1
  int64_t RecordedMs = 0;  // the recording's length once the call ended; 0 when unknown
};
void to_json(core::Json& j, const EndedCallSummary& c);

struct CallDetail {
  int64_t ID = 0;
  std::string Name;
  std::string ProfileJSON;
  std::string Transcript;
  std::string AudioPath;
  bool HasAudio = false;
  bool TranscriptFinalized = false;
  std::string TranscriptFinalizedAt;
  std::string StartedAt;
  std::string EndedAt;
  int64_t ResearchBatchID = 0;
  std::string ResearchBatchName;
  std::string LiveSourceID;
  std::string CoreInterviewID;
  std::string CoreWebURL;
  std::string CoreFolderID;
  std::string SyncState;
  std::string SyncError;
  bool RecordingOnly = false;
  bool RemoteOnly = false;
  bool Trashed = false;
  std::vector<CoreQuestion> Questions;
  int64_t Number = 0;      // as in EndedCallSummary
  int64_t RecordedMs = 0;
};
void to_json(core::Json& j, const CallDetail& c);

// One transcript batch as listed, oldest first.
struct TranscriptBatch {
  std::string ID;
  std::string Text;
  std::string CreatedAt;
  std::string SpeakerID;
  std::string SpeakerDisplayName;
  std::string SpeakerRole;
  double SpeakerConfidence = 0;
};
void to_json(core::Json& j, const TranscriptBatch& b);

// One line of a call's transcript with where it is heard in the call's recording
// (ms). Lines stored without a position count from the call's start to the line's
// creation instead.
struct CallTranscriptLine {
  std::string BatchID;
  std::string Text;
  std::string SpeakerID;
  std::string SpeakerDisplayName;
  std::string SpeakerRole;
  double SpeakerConfidence = 0;
  int64_t OffsetMs = 0;
  std::string CreatedAt;
};

// One transcript line found by a search across interviews. The snippet is the
// line's text around the match, each matched word between kSnippetMarkStart and
// kSnippetMarkEnd.
struct TranscriptSearchHit {
  std::string BatchID;
  int64_t CallID = 0;
  std::string CallName;
  int64_t ProjectID = 0;
  std::string ProjectName;
  int64_t OffsetMs = 0;
  std::string Speaker;
  std::string Snippet;
  std::string StartedAt;
};
void to_json(core::Json& j, const TranscriptSearchHit& h);
inline constexpr char kSnippetMarkStart = '\x02';
inline constexpr char kSnippetMarkEnd = '\x03';

struct DetectedSpeaker {
  std::string SpeakerID;
  std::string DisplayName;
  std::string SampleText;
  int64_t BatchCount = 0;
  double AvgConfidence = 0;
};
void to_json(core::Json& j, const DetectedSpeaker& s);

struct EditableSpeaker {
  std::string SpeakerID;
  std::string DisplayName;
  std::string Role;
  std::string SampleText;
  int64_t BatchCount = 0;
  double AvgConfidence = 0;
};
void to_json(core::Json& j, const EditableSpeaker& s);

struct SpeakerStatePayload {
  std::string SpeakerStatus;
  std::string RespondentSpeakerID;
  std::vector<DetectedSpeaker> DetectedSpeakers;
  bool ExtractionPaused = false;
  std::string ExtractionPauseReason;
};
void to_json(core::Json& j, const SpeakerStatePayload& s);

struct ConfirmRespondentSpeakerOutcome {
  bool CursorRewound = false;
  std::string RewoundFrom;
  std::string RewoundTo;
};

}  // namespace storage
