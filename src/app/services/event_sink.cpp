/*
 * Turns typed payloads into JSON and hands them to the attached shell. Typed and payload-free
 * events both end in emitJson, the one place here that calls the shell.
 */
#include "app/services/event_sink.hpp"

#include <nlohmann/json.hpp>

#include "app/sync_records.hpp"
#include "events/payloads.hpp"

namespace app {

template <class Payload>
void EventSink::emit(std::string_view event, const Payload& payload) {
  if (!attached()) return;
  emitJson(event, core::Json(payload));
}

// A payload type emitted from another source file needs its line here, or linking fails.
template void EventSink::emit(std::string_view, const events::TranscriptPayload&);
template void EventSink::emit(std::string_view, const events::CaptureStatusPayload&);
template void EventSink::emit(std::string_view, const events::AudioLevelsPayload&);
template void EventSink::emit(std::string_view, const events::AudioLevelWarningPayload&);
template void EventSink::emit(std::string_view, const events::SessionNoticePayload&);
template void EventSink::emit(std::string_view, const events::STTTunedPayload&);
template void EventSink::emit(std::string_view, const events::ErrorPayload&);
template void EventSink::emit(std::string_view, const events::VelmoraUploadProgressPayload&);

void EventSink::emitJson(std::string_view event, const core::Json& payload) {
  // Loads the pointer once, so a detach after emit's check leads to a skip, not a null call.
  if (auto* s = shell_.load()) s->emit(event, payload);
}

void EventSink::emitNoPayload(std::string_view event) { emitJson(event, core::Json()); }

}  // namespace app
