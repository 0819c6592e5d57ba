/*
 * Turns the event records into JSON objects through to_json overloads, which nlohmann/json finds
 * by argument-dependent lookup in this namespace. Optional texts that are empty leave their key
 * out instead of sending an empty string.
 */
#include "events/payloads.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace events {

void to_json(core::Json& j, const TranscriptPayload& p) {
  // This assignment replaces whatever j held, so the optional key has to be added after it.
  j = {{"id", p.ID}, {"speaker", p.Speaker}, {"text", p.Text}, {"timestamp", p.Timestamp}, {"offsetMs", p.OffsetMs}};
  if (!p.SpeakerID.empty()) j["speakerId"] = p.SpeakerID;
}

void to_json(core::Json& j, const CaptureStatusPayload& p) {
  j = {{"sourceLabel", p.SourceLabel}, {"sampleRate", p.SampleRate}, {"sttStatus", p.STTStatus}, {"latencyMs", p.LatencyMs}};
  if (!p.Message.empty()) j["message"] = p.Message;
}

void to_json(core::Json& j, const AudioLevelsPayload& p) { j = {{"system", p.System}, {"mic", p.Mic}}; }
void to_json(core::Json& j, const AudioLevelWarningPayload& p) { j = {{"message", p.Message}}; }

void to_json(core::Json& j, const SessionNoticePayload& p) {
  j = {{"kind", p.Kind}, {"down", p.Down}};
  if (!p.Message.empty()) j["message"] = p.Message;
}

void to_json(core::Json& j, const STTTunedPayload& p) { j = {{"message", p.Message}}; }
void to_json(core::Json& j, const ErrorPayload& p) { j = {{"message", p.Message}}; }

void to_json(core::Json& j, const VelmoraUploadProgressPayload& p) {
  j = {{"stage", p.Stage}, {"percent", std::clamp(p.Percent, 0, 100)}};
}

std::string formatTimestamp(std::chrono::nanoseconds elapsed) {
  // The cast drops fractions, so 59.9 s shows as 00:59; a negative time shows as 00:00.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s < 0) s = 0;
  // Two digits are a minimum width: 6000 s gives 100:00.
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace events
