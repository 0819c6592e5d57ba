// Emission of events to the interface and the error report shared by operations.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/tracker_ops.hpp"
#include "app/user_errors.hpp"

namespace app {

// Having no shell is an error and not an empty path, which the export operations take as nothing
// chosen.
Result<std::string> App::askSavePath(std::string_view title, std::string_view suggestedName,
                                     const std::vector<FileFilter>& filters) {
  auto* sh = shellHandle();
  if (!sh) return core::fail("save dialog unavailable: no window");
  return sh->saveFileDialog(title, suggestedName, filters);
}

// The ids are copied under one lock, so a caller gets a set that belongs together and can use it
// after the lock is released.
SessionService::SessionIds SessionService::currentIds() {
  std::lock_guard lock(mu);
  return {activeCallID, sessionID, activeBatchID};
}

logging::Logger SessionService::sessionLogger(std::string_view component) {
  auto ids = currentIds();
  return logging::WithSession(component, ids.callID, ids.sessionID, ids.projectID);
}

// The callback holds a plain pointer to this App, so the App must outlive the returned Host.
tracker::Host App::opHost() {
  return {store_, [this](std::string_view message) { emitError(message); }};
}

// The log keeps the raw message; the interface gets the text userErrorText makes of it.
void SessionService::emitError(std::string_view message) {
  sessionLogger("ui").error(message);
  emit(events::kTranscriptionError, events::ErrorPayload{userErrorText(message)});
}

// An unstable speaker id is sent as an empty string, while the label and the text still go out.
void SessionService::emitTranscript(std::string_view event, std::string_view text,
                                    const storage::BatchSpeakerMeta& meta, std::string batchID, int64_t offsetMs) {
  emitTranscriptLine(event, text, formatSpeakerLabelForUI(meta), std::move(batchID), offsetMs,
                     storage::UnstableSpeakerID(meta.SpeakerID) ? "" : meta.SpeakerID);
}

// Passes no batch id, so committed lines are numbered by emitTranscriptLine. A stable id "2" is
// labelled "Speaker 2", an unstable one just "Speaker".
void SessionService::emitTestTranscript(std::string_view event, std::string_view text,
                                        const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
  emitTranscriptLine(event, text, storage::UnstableSpeakerID(meta.SpeakerID) ? "Speaker" : "Speaker " + meta.SpeakerID,
                     "", offsetMs);
}

void SessionService::emitTranscriptLine(std::string_view event, std::string_view text, std::string speaker,
                                        std::string id, int64_t offsetMs, std::string speakerID) {
  events::TranscriptPayload p;
  p.ID = std::move(id);
  // An id that was given is kept. Without one, a committed line takes the next number, so a
  // counter at 4 gives "utt-5", and other events share the id "partial". The counter moves under
  // the lock, so two threads cannot get the same number.
  if (p.ID.empty() && event == events::kTranscriptCommitted) {
    std::lock_guard lock(mu);
    p.ID = "utt-" + std::to_string(++utteranceID);
  } else if (p.ID.empty()) {
    p.ID = "partial";
  }
  p.Speaker = std::move(speaker);
  p.Text = std::string(text);
  p.OffsetMs = offsetMs;
  p.Timestamp = events::formatTimestamp(std::chrono::milliseconds(offsetMs));
  p.SpeakerID = std::move(speakerID);
  emit(event, p);
}

void SessionService::emitSessionNotice(std::string_view kind, bool down, std::string_view message) {
  auto log = sessionLogger("session");
  if (down) log.warn("session notice", {{"kind", kind}, {"message", message}});
  else log.info("session notice cleared", {{"kind", kind}});
  {
    // The lock covers only the list of notices; logging and emitting happen outside it.
    std::lock_guard lock(mu);
    if (noticesSessionID != sessionID) {  // what a former session left is no longer so
      noticesDown.clear();
      noticesSessionID = sessionID;
    }
    // There is one entry per kind: a second notice of a kind replaces the text of the first.
    // Clearing a kind that is not listed changes nothing here, yet the event below is still
    // emitted.
    auto it = std::find_if(noticesDown.begin(), noticesDown.end(), [&](auto& n) { return n.first == kind; });
    if (down && it != noticesDown.end()) it->second = message;
    else if (down) noticesDown.emplace_back(kind, message);
    else if (it != noticesDown.end()) noticesDown.erase(it);
  }
  emit(events::kSessionNotice, events::SessionNoticePayload{std::string(kind), down, down ? std::string(message) : ""});
}

std::vector<events::SessionNoticePayload> SessionService::GetSessionNotices() {
  std::lock_guard lock(mu);
  std::vector<events::SessionNoticePayload> out;
  // The list is emptied only by the next notice of a new session, so until then the session ids
  // must be compared to keep a former session's notices out.
  if (sessionID == 0 || noticesSessionID != sessionID) return out;
  for (auto& [kind, message] : noticesDown) out.push_back({kind, true, message});
  return out;
}

bool SessionService::noticeDown(std::string_view kind) {
  std::lock_guard lock(mu);
  return sessionID != 0 && noticesSessionID == sessionID &&
         std::any_of(noticesDown.begin(), noticesDown.end(), [&](auto& n) { return n.first == kind; });
}

void SessionService::noticeInputCondition(std::string_view label, audio::InputCondition condition) {
  // In the words the settings use: "Microphone" and "Call audio".
  const bool mic = label == "microphone";
  // Any label other than "microphone" counts as call audio.
  const char* kind = mic ? kMicrophoneNotice : kCallAudioNotice;
  // Lost and Silent use the same kind, so one replaces the other, and Delivering clears whichever
  // is shown.
  switch (condition) {
    case audio::InputCondition::Delivering:
      return emitSessionNotice(kind, false, "");
    case audio::InputCondition::Lost:
      return emitSessionNotice(kind, true,
                               mic ? "Microphone disconnected — your voice is not being recorded"
                                   : "Call audio disconnected — the other side is not being recorded");
    case audio::InputCondition::Silent:
      return emitSessionNotice(kind, true,
                               mic ? "Microphone sends no sound — your voice is not being recorded"
                                   : "Call audio sends no sound — the other side is not being recorded");
  }
}

// Every reading is emitted, but the log gets at most one line a second. Without a shell neither
// happens.
void SessionService::emitAudioLevels(double systemPct, double micPct) {
  if (!hasShell()) return;
  bool logNow = false;
  {
    std::lock_guard lock(mu);
    auto now = clock_->now();
    if (now - lastAudioLevelLog >= std::chrono::seconds(1)) {
      lastAudioLevelLog = now;
      logNow = true;
    }
  }
  if (logNow) logging::Component("audio").info("audio levels", {{"system_pct", systemPct}, {"mic_pct", micPct}});
  emit(events::kAudioLevels, events::AudioLevelsPayload{systemPct, micPct});
}

bool LevelEmitGate::allow() {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  // The first call passes whatever the clock says. After that, calls at 0, 60 and 110 ms give yes,
  // no, yes: a refused call leaves lastEmit_ alone, so a steady stream still gets through.
  if (emitted_ && now - lastEmit_ < std::chrono::milliseconds(100)) return false;
  emitted_ = true;
  lastEmit_ = now;
  return true;
}

}  // namespace app
