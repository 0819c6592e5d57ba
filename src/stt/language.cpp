// Language table and speech-model rules of the streaming client.
#include "stt/language.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/strings.hpp"

namespace stt {

namespace {

// Reduces language codes and model names to the forms the client works with, and chooses the
// stream parameters that go with them. Functions that take a language pass it through
// NormalizeSTTLanguage first, so a code outside this table acts as English. Model families are
// recognized by parts of the lower-cased name, so spelling alone decides how a new model is
// treated.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLanguages{{
    {"auto", "auto"},
    {"en", "English"},
    {"es", "Spanish"},
    {"de", "German"},
    {"fr", "French"},
    {"pt", "Portuguese"},
    {"it", "Italian"},
    {"ru", "Russian"},
}};

std::string_view languageName(std::string_view code) {
  for (const auto& [c, name] : kLanguages)
    if (c == code) return name;
  return {};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string NormalizeSTTLanguage(std::string_view code) {
  std::string lower = core::toLower(core::trimView(code));
  // " DE " gives "de", while "ja" and empty text give "en".
  return languageName(lower).empty() ? std::string("en") : lower;
}

std::string LanguagePrompt(std::string_view code) {
  std::string lang = NormalizeSTTLanguage(code);
  if (lang == "auto") return {};
  return fmt::format("Transcribe {}.", languageName(lang));
}

std::string CanonicalSpeechModel(std::string_view model) {
  std::string m = core::trim(model);
  if (m == "u3-pro" || m == "u3-rt-pro" || m == "universal-3-5-pro") return std::string(kUniversal3Model);
  return m;
}

bool isUniversal3Model(std::string_view model) {
  std::string m = core::toLower(model);
  return contains(m, "u3") || contains(m, "universal-3-");
}

bool supportsEOTConfidence(std::string_view model) { return !contains(core::toLower(model), "u3"); }

std::string ModelForLanguage(std::string_view model, std::string_view language) {
  std::string canonical = CanonicalSpeechModel(model);
  // Russian is the one language that overrides the chosen model, and only when that model is
  // outside the universal-3 family.
  if (NormalizeSTTLanguage(language) == "ru" && !isUniversal3Model(canonical)) return std::string(kUniversal3Model);
  return canonical;
}

void ApplyLanguageParams(const ParamSetter& set, std::string_view model, std::string_view language) {
  std::string m = core::toLower(core::trimView(model));
  std::string l = NormalizeSTTLanguage(language);
  bool multilingual = contains(m, "multilingual");
  bool u3 = isUniversal3Model(m);
  // The order of the branches sets the rule: automatic language turns on detection for both
  // families, a fixed language becomes a prompt on universal-3, and other multilingual models
  // still detect. Any other model gets no parameter.
  if (l == "auto" && (multilingual || u3)) {
    set("language_detection", "true");
  } else if (u3) {
    std::string prompt = LanguagePrompt(l);
    if (!prompt.empty()) set("prompt", prompt);
  } else if (multilingual) {
    set("language_detection", "true");
  }
}

}  // namespace stt
