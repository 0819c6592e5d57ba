// Interview languages and speech-model rules: which codes exist, which model a
// language needs, how older model names map to the current one, and which
// language parameters a model takes on the stream URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace stt {

// The current Universal-3 streaming model that older names map to.
inline constexpr std::string_view kUniversal3Model = "universal-3-6-pro";

// Lower-cased and trimmed; a code outside the language table (or empty) becomes "en".
std::string NormalizeSTTLanguage(std::string_view code);
// "Transcribe German." for "de"; empty for "auto".
std::string LanguagePrompt(std::string_view code);
// Maps retired Universal-3 names to the current one; any other name is only trimmed.
std::string CanonicalSpeechModel(std::string_view model);
// Russian needs a Universal-3 model; every other language keeps the canonical model.
std::string ModelForLanguage(std::string_view model, std::string_view language);

bool isUniversal3Model(std::string_view model);
// Universal-3 models do not take "end_of_turn_confidence_threshold".
bool supportsEOTConfidence(std::string_view model);

using ParamSetter = std::function<void(std::string_view key, std::string_view value)>;
// Sets "language_detection" or "prompt" as the model and language call for.
void ApplyLanguageParams(const ParamSetter& set, std::string_view model, std::string_view language);

}  // namespace stt
