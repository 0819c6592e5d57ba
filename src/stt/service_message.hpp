// Messages of the streaming transcription service as the client reads them:
// only "type", "message", "transcript", "speaker_label", "end_of_turn",
// "turn_is_formatted" and the start of the first of the turn's "words".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace stt {

struct ServiceMessage {
  std::string type;
  std::string message;
  std::string transcript;
  std::string speakerLabel;
  bool endOfTurn = false;
  // Absent unless the service sends it: with "format_turns" a turn ends twice,
  // first unformatted ("turn_is_formatted": false), then formatted.
  std::optional<bool> turnIsFormatted;
  // "start" of the first word (ms of the audio received on this connection), when the
  // service sends word timings.
  std::optional<int64_t> firstWordStartMs;
};

// Decodes one JSON text message; "decode AssemblyAI event: <cause>" on failure.
core::Result<ServiceMessage> decodeServiceMessage(std::string_view bytes);

struct ParsedTurn {
  std::string kind;  // "partial", "committed", or empty for a Turn without text
  std::string text;
  std::string speaker;
  bool isTurn = false;
  std::optional<int64_t> wordStartMs;  // see ServiceMessage::firstWordStartMs
};

// A turn's end that is still to be sent again formatted counts as partial, so
// each turn is committed once, in its formatted text.
ParsedTurn turnFromMessage(const ServiceMessage& msg);
core::Result<ParsedTurn> ParseAssemblyAITurn(std::string_view bytes);

// Blank, "unknown" and "pending" (any case) become "UNKNOWN"; others are trimmed.
std::string normalizeSpeakerLabel(std::string_view label);

}  // namespace stt
