// JSON forms of the store's records towards the interface.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "storage/records.hpp"

namespace storage {

// Two pairs that each start with a string make a JSON object here, not an array. Both keys are
// written even when their text is empty.
void to_json(core::Json& j, const CoreQuestion& q) { j = core::Json{{"id", q.ID}, {"text", q.Text}}; }

// A missing key reads as "", but value() throws when j is not an object or the key holds a
// non-string. decodeQuestions rules out both before converting, and any other caller has to do the
// same or expect the exception.
void from_json(const core::Json& j, CoreQuestion& q) {
  q.ID = j.value("id", "");
  q.Text = j.value("text", "");
}

// One bad item fails the whole list, so a caller never gets a partial pack. Order and repeated ids
// are kept. For example, [{"id":"q1"}] gives one question with empty text, while [{"id":7}] is an
// error.
core::Result<std::vector<CoreQuestion>> decodeQuestions(std::string_view text) {
  // Tested before parsing, because empty text is not valid JSON.
  if (text.empty()) return std::vector<CoreQuestion>{};
  auto j = TRY(core::parseJson(text));
  // The research worker may store an absent pack as JSON null.
  if (j.is_null()) return std::vector<CoreQuestion>{};
  if (!j.is_array()) return core::fail("cannot unmarshal " + std::string(j.type_name()) + " into a question list");
  std::vector<CoreQuestion> out;
  for (auto& item : j) {
    // Must come before the conversion: from_json throws on anything but an object, and here that
    // becomes an ordinary error result.
    if (!item.is_object()) return core::fail("cannot unmarshal " + std::string(item.type_name()) + " into a question");
    // contains() guards each lookup because item is not const: item["id"] on a missing key would
    // insert a null, on which from_json would then throw. A key that is present but null is
    // refused as well.
    if ((item.contains("id") && !item["id"].is_string()) || (item.contains("text") && !item["text"].is_string()))
      return core::fail("question id and text must be strings");
    out.push_back(item.get<CoreQuestion>());
  }
  return out;
}

namespace {
void putIf(core::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Beside the shared fields: the screens name an unnamed interview by its number in
// its project and show its recorded length.
void putCallNumberAndLength(core::Json& j, int64_t number, int64_t recordedMs) {
  // Places count from 1, so 0 or less means there is no number to show and the key is left out. A
  // length of 0 is unknown and is treated the same way.
  if (number > 0) j["number"] = number;
  if (recordedMs > 0) j["recordedMs"] = recordedMs;
}
}  // namespace

// Counts, indexes and flags are written even at 0 or false; only the optional texts and an empty
// question list lose their keys.
void to_json(core::Json& j, const ActiveCallPayload& p) {
  j = core::Json::object();
  j["active"] = p.Active;
  j["callId"] = p.CallID;
  j["profileJson"] = p.ProfileJSON;
  j["updatedAt"] = p.UpdatedAt;
  j["speakerStatus"] = p.SpeakerStatus;
  putIf(j, "respondentSpeakerId", p.RespondentSpeakerID);
  j["fastForwardCount"] = p.FastForwardCount;
  putIf(j, "workerAliveAt", p.WorkerAliveAt);
  j["workerIsStale"] = p.WorkerIsStale;
  if (!p.Questions.empty()) j["questions"] = p.Questions;
  putIf(j, "startedAt", p.StartedAt);
  putIf(j, "guideJson", p.GuideJSON);
  j["guideBlockIndex"] = p.GuideBlockIndex;
  j["guideQuestionIndex"] = p.GuideQuestionIndex;
}

void to_json(core::Json& j, const EndedCallSummary& c) {
  j = core::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["profileJson"] = c.ProfileJSON;
  j["startedAt"] = c.StartedAt;
  j["endedAt"] = c.EndedAt;
  putIf(j, "liveSourceId", c.LiveSourceID);
  putIf(j, "coreInterviewId", c.CoreInterviewID);
  putIf(j, "coreWebUrl", c.CoreWebURL);
  j["syncState"] = c.SyncState;
  putIf(j, "syncError", c.SyncError);
  j["hasAudio"] = c.HasAudio;
  j["recordingOnly"] = c.RecordingOnly;
  j["remoteOnly"] = c.RemoteOnly;
  j["trashed"] = c.Trashed;
  putCallNumberAndLength(j, c.Number, c.RecordedMs);
}

// Unlike the other call records, a hit writes all its fields, empty or not. The snippet keeps its
// mark characters, so whoever displays it has to turn them into highlighting or strip them.
void to_json(core::Json& j, const TranscriptSearchHit& h) {
  j = core::Json{{"batchId", h.BatchID}, {"callId", h.CallID},       {"callName", h.CallName},
                 {"projectId", h.ProjectID}, {"projectName", h.ProjectName}, {"offsetMs", h.OffsetMs},
                 {"speaker", h.Speaker}, {"snippet", h.Snippet},     {"startedAt", h.StartedAt}};
}

void to_json(core::Json& j, const CallDetail& c) {
  j = core::Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["profileJson"] = c.ProfileJSON;
  j["transcript"] = c.Transcript;
  putIf(j, "audioPath", c.AudioPath);
  j["hasAudio"] = c.HasAudio;
  j["transcriptFinalized"] = c.TranscriptFinalized;
  putIf(j, "transcriptFinalizedAt", c.TranscriptFinalizedAt);
  j["startedAt"] = c.StartedAt;
  j["endedAt"] = c.EndedAt;
  // 0 is the field's default and is left out instead of being sent as an ID.
  if (c.ResearchBatchID != 0) j["researchBatchId"] = c.ResearchBatchID;
  putIf(j, "researchBatchName", c.ResearchBatchName);
  putIf(j, "liveSourceId", c.LiveSourceID);
  putIf(j, "coreInterviewId", c.CoreInterviewID);
  putIf(j, "coreWebUrl", c.CoreWebURL);
  putIf(j, "coreFolderId", c.CoreFolderID);
  j["syncState"] = c.SyncState;
  putIf(j, "syncError", c.SyncError);
  j["recordingOnly"] = c.RecordingOnly;
  j["remoteOnly"] = c.RemoteOnly;
  j["trashed"] = c.Trashed;
  putCallNumberAndLength(j, c.Number, c.RecordedMs);
  if (!c.Questions.empty()) j["questions"] = c.Questions;
}

void to_json(core::Json& j, const TranscriptBatch& b) {
  j = core::Json::object();
  j["id"] = b.ID;
  j["text"] = b.Text;
  j["createdAt"] = b.CreatedAt;
  putIf(j, "speakerId", b.SpeakerID);
  putIf(j, "speakerDisplayName", b.SpeakerDisplayName);
  putIf(j, "speakerRole", b.SpeakerRole);
  // Exactly 0 drops the key, so a reader cannot tell a stored 0 from a confidence that was never
  // set.
  if (b.SpeakerConfidence != 0) j["speakerConfidence"] = b.SpeakerConfidence;
}

void to_json(core::Json& j, const DetectedSpeaker& s) {
  j = core::Json::object();
  j["speakerId"] = s.SpeakerID;
  putIf(j, "displayName", s.DisplayName);
  j["sampleText"] = s.SampleText;
  j["batchCount"] = s.BatchCount;
  j["avgConfidence"] = s.AvgConfidence;
}

void to_json(core::Json& j, const EditableSpeaker& s) {
  j = core::Json::object();
  j["speakerId"] = s.SpeakerID;
  putIf(j, "displayName", s.DisplayName);
  // Written even when empty, unlike the speakerRole of a transcript batch.
  j["role"] = s.Role;
  j["sampleText"] = s.SampleText;
  j["batchCount"] = s.BatchCount;
  j["avgConfidence"] = s.AvgConfidence;
}

void to_json(core::Json& j, const SpeakerStatePayload& s) {
  j = core::Json::object();
  j["speakerStatus"] = s.SpeakerStatus;
  putIf(j, "respondentSpeakerId", s.RespondentSpeakerID);
  // Goes through the DetectedSpeaker overload for each element; with no speakers the key holds [].
  j["detectedSpeakers"] = s.DetectedSpeakers;
  j["extractionPaused"] = s.ExtractionPaused;
  putIf(j, "extractionPauseReason", s.ExtractionPauseReason);
}

}  // namespace storage
