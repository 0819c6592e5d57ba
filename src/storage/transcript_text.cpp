// The transcript text format ("[mm:ss] Label: text" per batch) and the repair
// of text stored by older versions, which carried the service's raw labels.
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

// Turns the distance between a call's start and a batch's creation into the "mm:ss" of a
// transcript line, and rewrites outdated speaker labels in text already stored. An unreadable
// creation time, or one before the start, counts as zero. The label repair works apart from the
// offset code: it splits the text at newlines and changes just the lines that parse as transcript
// lines.
int64_t offsetSinceStart(core::WallClock::time_point callStart, std::string_view createdAt) {
  auto created = parseUTCTimestamp(createdAt);
  if (!created || *created < callStart) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*created - callStart).count();
}

// Minutes are not carried into hours: 3,725,000 ms is 3725 s and gives "62:05". Negative input
// gives "00:00".
std::string formatLineOffset(int64_t offsetMs) {
  auto secs = std::max<int64_t>(0, offsetMs) / 1000;
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

std::string formatTranscriptOffset(core::WallClock::time_point callStart, std::string_view createdAt) {
  return formatLineOffset(offsetSinceStart(callStart, createdAt));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[dd:dd] label: rest" with a label of one or more characters other than ":".
struct TranscriptLine {
  std::string_view offset, label, rest;
};

std::optional<TranscriptLine> parseTranscriptLine(std::string_view line) {
  // The size test comes first because the fixed positions up to 7 are read without further checks.
  if (line.size() < 10 || line[0] != '[' || !isDigit(line[1]) || !isDigit(line[2]) || line[3] != ':' ||
      !isDigit(line[4]) || !isDigit(line[5]) || line[6] != ']' || line[7] != ' ')
    return std::nullopt;
  auto colon = line.find(':', 8);
  if (colon == std::string_view::npos || colon == 8 || colon + 1 >= line.size() || line[colon + 1] != ' ')
    return std::nullopt;
  return TranscriptLine{line.substr(1, 5), line.substr(8, colon - 8), line.substr(colon + 2)};
}

}  // namespace

std::string sanitizeStoredTranscriptLabels(std::string_view text) {
  if (core::trimView(text).empty()) return std::string(text);
  // One replacement serves the whole text. With "] Respondent:" somewhere in it, "[00:05] spk_1:
  // Hi" becomes "[00:05] Interviewer: Hi"; otherwise the label becomes "Speaker".
  const char* replacement = text.find("] Respondent:") != std::string_view::npos ? "Interviewer" : "Speaker";
  std::string out;
  bool rebuilt = false;
  size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto parsed = parseTranscriptLine(line);
    auto label = parsed ? core::trimView(parsed->label) : std::string_view();
    // Trimming is for the comparison alone; a line with a known label is copied with its spacing
    // intact.
    if (parsed && label != "Speaker" && label != "Observer" && label != "Respondent" && label != "Interviewer") {
      out += fmt::format("[{}] {}: {}", parsed->offset, replacement, parsed->rest);
      rebuilt = true;
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return rebuilt ? out : std::string(text);
}

}  // namespace storage
