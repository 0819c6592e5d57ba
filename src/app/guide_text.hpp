// Texts made from an interview guide and a call's marks and quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/call_marks.hpp"
#include "storage/tracker.hpp"

namespace app {

// The upload notes use the last three of these.

// The guide rescaled to `minutes`, or the text unchanged when it cannot be rescaled.
std::string scaleCallGuide(std::string_view text, int minutes);
// "## Star quotes", an empty line, then "- <quote>" per starred quote (white space
// collapsed); empty when no starred quote has text.
std::string formatStarQuotes(const std::vector<storage::Evidence>& evidence);
// "## Marked moments", an empty line, then "- [mm:ss] <note>" per mark ("Marked moment"
// without a note); empty without marks.
std::string formatMarks(const std::vector<storage::CallMark>& marks);
// Both trimmed, joined by an empty line when both have text.
std::string joinGuideNotes(std::string_view a, std::string_view b);

}  // namespace app
