// Decoding of the service's JSON messages and of its Turn messages.
#include "stt/service_message.hpp"

#include "core/json.hpp"
#include "core/strings.hpp"

namespace stt {

namespace {

// Reads `key` into `out` when present; null counts as absent, another type is an error.
template <class T>
core::Status readField(const core::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  constexpr bool isBool = std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>;
  bool typeOK = isBool ? it->is_boolean() : it->is_string();
  if (!typeOK) return core::failf("cannot read {} of type {} into {}", key, it->type_name(), isBool ? "bool" : "string");
  // An optional is set even when the JSON value is false, so turnFromMessage can tell a sent false
  // from an absent key.
  if constexpr (std::is_same_v<T, std::optional<bool>>)
    out = it->template get<bool>();
  else
    out = it->template get<T>();
  return {};
}

// Keys not read here are ignored, but one field of the wrong type fails the whole message and the
// fields after it are not looked at.
core::Result<ServiceMessage> decode(std::string_view bytes) {
  core::Json obj = TRY(core::parseJson(bytes));
  if (!obj.is_object()) return core::failf("cannot read JSON {} as an event object", obj.type_name());
  ServiceMessage msg;
  TRY(readField(obj, "type", msg.type));
  TRY(readField(obj, "message", msg.message));
  TRY(readField(obj, "transcript", msg.transcript));
  TRY(readField(obj, "speaker_label", msg.speakerLabel));
  TRY(readField(obj, "end_of_turn", msg.endOfTurn));
  TRY(readField(obj, "turn_is_formatted", msg.turnIsFormatted));
  // Word timing is an extra: a missing, empty or oddly shaped "words" leaves firstWordStartMs
  // unset and does not fail the message, unlike the fields above.
  if (auto words = obj.find("words"); words != obj.end() && words->is_array() && !words->empty()) {
    const auto& first = words->front();
    if (first.is_object())
      if (auto start = first.find("start"); start != first.end() && start->is_number())
        msg.firstWordStartMs = start->get<int64_t>();
  }
  return msg;
}

}  // namespace

core::Result<ServiceMessage> decodeServiceMessage(std::string_view bytes) {
  return TRY_WRAP("decode AssemblyAI event", decode(bytes));
}

ParsedTurn turnFromMessage(const ServiceMessage& msg) {
  ParsedTurn turn;
  if (msg.type != "Turn") return turn;
  turn.isTurn = true;
  std::string text = core::trim(msg.transcript);
  // A Turn with blank text returns here with isTurn true and an empty kind, so callers can tell it
  // from a message of another type, where isTurn stays false.
  if (text.empty()) return turn;
  // With end_of_turn true, turn_is_formatted false gives "partial", while true or an absent key
  // gives "committed". Without end_of_turn the result is "partial" whatever the other flag says.
  bool finalText = msg.endOfTurn && msg.turnIsFormatted.value_or(true);
  turn.kind = finalText ? "committed" : "partial";
  turn.text = std::move(text);
  turn.speaker = normalizeSpeakerLabel(msg.speakerLabel);
  turn.wordStartMs = msg.firstWordStartMs;
  return turn;
}

core::Result<ParsedTurn> ParseAssemblyAITurn(std::string_view bytes) {
  return turnFromMessage(TRY(decodeServiceMessage(bytes)));
}

std::string normalizeSpeakerLabel(std::string_view label) {
  std::string trimmed = core::trim(label);
  if (trimmed.empty() || core::equalFold(trimmed, "unknown") || core::equalFold(trimmed, "pending")) return "UNKNOWN";
  return trimmed;
}

}  // namespace stt
