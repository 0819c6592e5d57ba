// Speaker attribution of transcript batches and the labels shown to people.
#pragma once

#include <string>
#include <string_view>

namespace storage {

struct BatchSpeakerMeta {
  std::string SpeakerID;
  std::string SpeakerRole;  // "unknown", "respondent", "interviewer" or "observer"
  double SpeakerConfidence = 0;
  std::string SpeakerSource;  // "diarization", "user_confirmed", ...
};

// Empty, "PENDING" or "UNKNOWN" after trimming and upper-casing.
bool UnstableSpeakerID(std::string_view id);
// Trimmed; an unstable non-empty id becomes "UNKNOWN"; case is kept otherwise.
std::string NormalizeSpeakerID(std::string_view id);
// "Respondent", "Observer", "Interviewer" or "Speaker" for a batch's role and id.
std::string ResearcherSpeakerLabel(std::string_view role, std::string_view speakerID, std::string_view respondentID);
// The attribution of a live turn from the service's speaker label.
BatchSpeakerMeta batchSpeakerMetaFromEvent(std::string_view speakerLabel);

}  // namespace storage
