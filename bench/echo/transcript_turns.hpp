// The mix transcribed offline by a real recogniser (pocketsphinx), cut into
// turns at pauses as the transcription service cuts them, and the turns that
// repeat words of the turns just before: what an echo does to a transcript when
// the respondent's words come back through the microphone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "echo_room.hpp"

namespace echobench {

using Turn = std::vector<std::string>;  // its words, lower case

// The words pocketsphinx hears in `mix` (16 kHz mono), cut into turns where
// `pauseMs` or more passes between two words; none when the recogniser is
// missing or fails.
std::optional<std::vector<Turn>> transcribeTurns(const testsupport::Samples& mix, int pauseMs);

// The turns the dev cloud's transcription stand-in cuts `mix` into: it splits by
// voice activity and answers with scripted lines, so only the count tells anything.
std::optional<int> devcloudTurns(const testsupport::Samples& mix, int pauseMs);

// Turns of three words or more whose word trigrams were mostly said already in
// the two turns before them.
int duplicateTurns(const std::vector<Turn>& turns);

// Share of the reference transcript's words that `heard` has, in the same
// order.
double wordsKept(const std::vector<Turn>& reference, const std::vector<Turn>& heard);

}  // namespace echobench
