// The interview guide document: an introduction, timed blocks of questions and a
// notes template. Parsing and encoding, rescaling to a planned length, and
// stepping a cursor through the questions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace storage {

struct GuideQuestion {
  std::string ID, Text;
  std::string Note;  // omitted when empty
  bool Key = false;  // omitted when false
};

struct GuideBlock {
  std::string ID, Title;
  int64_t Minutes = 0;
  std::string Notes;  // omitted when empty
  std::vector<GuideQuestion> Questions;
};

struct Guide {
  std::string Intro;
  int64_t TotalMinutes = 0;  // 0: the sum of the blocks' minutes
  std::vector<GuideBlock> Blocks;
  std::string NotesTemplate;  // omitted when empty
  std::string Remainder;      // omitted when empty
};

// (0, -1) is the start, before any question.
struct GuideCursor {
  int64_t BlockIndex = 0;
  int64_t QuestionIndex = -1;
  bool operator==(const GuideCursor&) const = default;
};
void to_json(core::Json& j, const GuideCursor& c);

// Empty text and "null" are the empty guide; anything else that does not decode is
// "decode guide: <reason>". Unknown keys are ignored.
core::Result<Guide> ParseGuide(std::string_view text);
// The guide's JSON in the document's key order; keys it does not know are gone.
std::string EncodeGuide(const Guide& g);
// The guide with its blocks' minutes scaled to `minutes`; the trimmed text itself when
// there is nothing to scale (empty, minutes <= 0, no length, already that length).
core::Result<std::string> ScaleGuideJSON(std::string_view text, int64_t minutes);
// Largest-remainder rounding of weights × factor: the results add up to the rounded total.
std::vector<int64_t> scaleMinuteWeights(const std::vector<int64_t>& weights, double factor);
// The cursor one question forward (direction > 0) or back (any other value).
GuideCursor StepGuide(const Guide& g, int64_t blockIndex, int64_t questionIndex, int direction);

}  // namespace storage
