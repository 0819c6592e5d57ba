/*
 * Reduces raw speaker ids to a trimmed id, UNKNOWN or empty text, and derives from them a display
 * label or a live batch's first attribution, using one shared test for unstable ids.
 */
#include "storage/speaker_ids.hpp"

#include "core/strings.hpp"

namespace storage {

bool UnstableSpeakerID(std::string_view id) {
  auto up = core::toUpper(core::trimView(id));
  return up.empty() || up == "PENDING" || up == "UNKNOWN";
}

std::string NormalizeSpeakerID(std::string_view id) {
  auto t = core::trim(id);
  if (t.empty()) return t;
  return UnstableSpeakerID(t) ? "UNKNOWN" : t;
}

std::string ResearcherSpeakerLabel(std::string_view role, std::string_view speakerID, std::string_view respondentID) {
  if (role == "respondent") return "Respondent";
  if (!respondentID.empty() && speakerID == respondentID && !UnstableSpeakerID(speakerID)) return "Respondent";
  if (role == "observer") return "Observer";
  // Once a respondent is known, a remaining speaker with role unknown counts as the interviewer;
  // without one, that role yields Speaker.
  if (role == "interviewer" || !respondentID.empty()) return "Interviewer";
  return "Speaker";
}

BatchSpeakerMeta batchSpeakerMetaFromEvent(std::string_view speakerLabel) {
  BatchSpeakerMeta m;
  m.SpeakerID = NormalizeSpeakerID(speakerLabel);
  m.SpeakerRole = "unknown";
  m.SpeakerSource = "diarization";
  m.SpeakerConfidence = (!m.SpeakerID.empty() && m.SpeakerID != "UNKNOWN") ? 1.0 : 0.0;
  return m;
}

}  // namespace storage
