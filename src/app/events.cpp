// Emission of events to the interface and the error report shared by operations.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/tracker_ops.hpp"
#include "app/user_errors.hpp"

namespace app {

Result<std::string> App::askSavePath(std::string_view title, std::string_view suggestedName,
                                     const std::vector<FileFilter>& filters) {
  auto* sh = shellHandle();
  if (!sh) return core::fail("save dialog unavailable: no window");
  return sh->saveFileDialog(title, suggestedName, filters);
}

SessionService::SessionIds SessionService::currentIds() {
  std::lock_guard lock(mu);
  return {activeCallID, sessionID, activeBatchID};
}

logging::Logger SessionService::sessionLogger(std::string_view component) {
  auto ids = currentIds();
  return logging::WithSession(component, ids.callID, ids.sessionID, ids.projectID);
}

tracker::Host App::opHost() {
  return {store_, [this](std::string_view message) { emitError(message); }};
}

void SessionService::emitError(std::string_view message) {
  sessionLogger("ui").error(message);
  emit(events::kTranscriptionError, events::ErrorPayload{userErrorText(message)});
}

void SessionService::emitTranscript(std::string_view event, std::string_view text,
                                    const storage::BatchSpeakerMeta& meta, std::string batchID, int64_t offsetMs) {
  emitTranscriptLine(event, text, formatSpeakerLabelForUI(meta), std::move(batchID), offsetMs,
                     storage::UnstableSpeakerID(meta.SpeakerID) ? "" : meta.SpeakerID);
}

void SessionService::emitTestTranscript(std::string_view event, std::string_view text,
                                        const storage::BatchSpeakerMeta& meta, int64_t offsetMs) {
  emitTranscriptLine(event, text, storage::UnstableSpeakerID(meta.SpeakerID) ? "Speaker" : "Speaker " + meta.SpeakerID,
                     "", offsetMs);
}

void SessionService::emitTranscriptLine(std::string_view event, std::string_view text, std::string speaker,
                                        std::string id, int64_t offsetMs, std::string speakerID) {
  events::TranscriptPayload p;
  p.ID = std::move(id);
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
  emit(events::kSessionNotice, events::SessionNoticePayload{std::string(kind), down, down ? std::string(message) : ""});
}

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
  if (emitted_ && now - lastEmit_ < std::chrono::milliseconds(100)) return false;
  emitted_ = true;
  lastEmit_ = now;
  return true;
}

}  // namespace app
