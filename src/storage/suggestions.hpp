// Records of the suggestion ladder: the one suggested question the interface
// shows with the questions queued behind it, the result of acting on it, and the
// opening deck of warm-up questions seeded into every new interview.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace storage {

namespace sqlite {
class Conn;
}

struct SuggestionPreview {
  int64_t ProbeID = 0;
  std::string Goal;
  std::string Question;
};
void to_json(core::Json& j, const SuggestionPreview& p);

struct SuggestionState {
  int64_t HypothesisID = 0;
  int64_t ProbeID = 0;
  std::string Goal;
  std::string Question;
  int64_t RungIndex = 0;
  int64_t TotalRungs = 3;
  std::string RungLabel;
  std::string Status = "idle";  // "active", "loading", "stale" or "idle"
  std::vector<SuggestionPreview> Upcoming;
};
void to_json(core::Json& j, const SuggestionState& s);

struct SuggestionActionResult {
  std::string Action;
  int64_t ProbeID = 0;
  int64_t RowsAffected = 0;
  bool Committed = false;  // the probe counts as asked
  bool Eligible = false;   // a manual answer was recorded
};

struct OpeningCard {
  std::string Goal;
  std::string Text;
};

// The warm-up deck for an interview language and project topic (empty: none).
std::vector<OpeningCard> openingDeck(std::string_view language, std::string_view topic);
// "Warm-up", or its Russian form, for opening probes that match no card.
std::string openingFallbackGoal(std::string_view language);
// Rationale beginning with "opening", or source "opening" (case and blanks ignored).
bool isOpeningProbe(std::string_view rationale, std::string_view source);
// "open", "deepen", "confirm" for rungs 0..2; empty otherwise.
std::string rungLabel(int64_t rung);

// The call's project name, trimmed: the deck's topic. No project, a failed read or
// the placeholder "Untitled project" is no topic.
std::string openingTopic(sqlite::Conn& c, int64_t callID);
// Puts the opening deck's missing cards into the call inside the caller's transaction.
core::Status seedOpeningDeck(sqlite::Conn& tx, int64_t callID, std::string_view language, std::string_view now);

}  // namespace storage
