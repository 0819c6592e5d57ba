// Renders a transcript document. Line texts are collapsed onto one line each so
// that no turn can break a cue or a Markdown block, and each format escapes what
// its readers would otherwise take as markup.
#include "app/transcript_format.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// A cue with no later line to end it and no known recording end lasts this long.
constexpr int64_t kLastCueMs = 3000;

// Every run of white space (line breaks included) becomes one blank.
std::string oneLine(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char ch : core::trimView(s)) {
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\v' || ch == '\f') {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += ch;
  }
  return out;
}

std::string escapeMarkdown(std::string_view s) {
  std::string out;
  for (char ch : oneLine(s)) {
    if (std::string_view("\\`*_[]<>#|~").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::string escapeVTT(std::string_view s) {
  std::string out;
  for (char ch : oneLine(s)) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

// SubRip has no escapes and players read "<" that opens a tag (<b>, </i>, <font ...>)
// as markup, so only the brackets of what reads as a tag become their single-quote
// look-alikes; any other "<" or ">" (a < b, ->, <3) is kept as it was said.
bool opensTag(std::string_view s, std::size_t at) {
  auto close = s.find('>', at + 1);
  if (close == std::string_view::npos || s.find('<', at + 1) < close) return false;
  auto name = at + 1 < s.size() && s[at + 1] == '/' ? at + 2 : at + 1;
  return name < close && std::isalpha(static_cast<unsigned char>(s[name]));
}

std::string escapeSubRip(std::string_view s) {
  auto text = oneLine(s);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<' || !opensTag(text, i)) {
      out += text[i];
      continue;
    }
    auto close = text.find('>', i);
    out += "\u2039" + text.substr(i + 1, close - i - 1) + "\u203a";
    i = close;
  }
  return out;
}

// "h:mm:ss" from an hour on, "mm:ss" below.
std::string formatDuration(int64_t ms) {
  auto secs = std::max<int64_t>(0, ms) / 1000;
  if (secs >= 3600) return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

std::string cueTime(int64_t ms, char fractionSeparator) {
  ms = std::max<int64_t>(0, ms);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, fractionSeparator,
                     ms % 1000);
}

std::string speakerList(const TranscriptDocument& doc, bool markdown) {
  std::string out;
  for (const auto& s : doc.speakers) {
    auto name = markdown ? escapeMarkdown(s.name) : oneLine(s.name);
    auto role = markdown ? escapeMarkdown(s.role) : oneLine(s.role);
    if (markdown) out += fmt::format("- {}{}\n", name, role.empty() ? "" : " — " + role);
    else out += fmt::format("{}{}{}", out.empty() ? "" : ", ", name, role.empty() ? "" : " (" + role + ")");
  }
  return out;
}

// The notes line by line (blank lines kept as paragraph breaks), then the marks.
std::string notesAndMarks(const TranscriptDocument& doc, bool markdown) {
  std::string out;
  if (!doc.notes.empty()) {
    out += markdown ? "\n## Notes\n\n" : "\nNotes:\n";
    std::string_view rest = doc.notes;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto line = rest.substr(0, end);
      out += (markdown ? escapeMarkdown(line) : oneLine(line)) + "\n";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  if (!doc.marks.empty()) {
    out += markdown ? "\n## Marked moments\n\n" : "\nMarked moments:\n";
    for (const auto& m : doc.marks) {
      auto note = m.note.empty() ? std::string("Marked moment") : m.note;
      out += fmt::format("{}[{}] {}\n", markdown ? "- " : "", storage::formatLineOffset(m.offsetMs),
                         markdown ? escapeMarkdown(note) : oneLine(note));
    }
  }
  return out;
}

std::string pauseText(const TranscriptDocument::Pause& p) {
  return p.durationMs < 0 ? std::string("Off the record until the end")
                          : "Off the record for " + formatDuration(p.durationMs);
}

// The lines in their order, each pause written before the first line heard after it
// (after the last line when none is), by `line` and `pause`.
template <class LineFn, class PauseFn>
void linesAndPauses(const TranscriptDocument& doc, LineFn line, PauseFn pause) {
  std::vector<bool> written(doc.pauses.size(), false);
  auto pausesUpTo = [&](int64_t offsetMs) {
    for (std::size_t i = 0; i < doc.pauses.size(); ++i)
      if (!written[i] && doc.pauses[i].offsetMs <= offsetMs) {
        written[i] = true;
        pause(doc.pauses[i]);
      }
  };
  for (const auto& l : doc.lines) {
    pausesUpTo(l.offsetMs);
    line(l);
  }
  pausesUpTo(INT64_MAX);
}

std::string markdown(const TranscriptDocument& doc) {
  std::string out = fmt::format("# {}\n\n", escapeMarkdown(doc.title));
  if (!doc.project.empty()) out += fmt::format("- **Project:** {}\n", escapeMarkdown(doc.project));
  if (!doc.date.empty()) out += fmt::format("- **Date:** {}\n", escapeMarkdown(doc.date));
  out += fmt::format("- **Duration:** {}\n", formatDuration(doc.durationMs));
  if (!doc.speakers.empty()) out += "\n## Speakers\n\n" + speakerList(doc, true);
  out += "\n## Transcript\n";
  linesAndPauses(
      doc,
      [&](const TranscriptDocument::Line& l) {
        out += fmt::format("\n[{}] **{}:** {}\n", storage::formatLineOffset(l.offsetMs), escapeMarkdown(l.speaker),
                           escapeMarkdown(l.text));
      },
      [&](const TranscriptDocument::Pause& p) {
        out += fmt::format("\n[{}] *{}*\n", storage::formatLineOffset(p.offsetMs), pauseText(p));
      });
  return out + notesAndMarks(doc, true);
}

std::string plainText(const TranscriptDocument& doc) {
  std::string out = oneLine(doc.title) + "\n";
  if (!doc.project.empty()) out += "Project: " + oneLine(doc.project) + "\n";
  if (!doc.date.empty()) out += "Date: " + oneLine(doc.date) + "\n";
  out += "Duration: " + formatDuration(doc.durationMs) + "\n";
  if (!doc.speakers.empty()) out += "Speakers: " + speakerList(doc, false) + "\n";
  out += "\n";
  linesAndPauses(
      doc,
      [&](const TranscriptDocument::Line& l) {
        out += fmt::format("[{}] {}: {}\n", storage::formatLineOffset(l.offsetMs), oneLine(l.speaker), oneLine(l.text));
      },
      [&](const TranscriptDocument::Pause& p) {
        out += fmt::format("[{}] {}\n", storage::formatLineOffset(p.offsetMs), pauseText(p));
      });
  return out + notesAndMarks(doc, false);
}

// Cues in the order they are heard, each ending where the next later line starts;
// the last one ends with the recording.
struct Cue {
  int64_t start, end;
  const TranscriptDocument::Line* line;
};

std::vector<Cue> cues(const TranscriptDocument& doc) {
  std::vector<const TranscriptDocument::Line*> order;
  for (const auto& l : doc.lines)
    if (!oneLine(l.text).empty()) order.push_back(&l);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->offsetMs < b->offsetMs; });
  std::vector<Cue> out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    int64_t start = std::max<int64_t>(0, order[i]->offsetMs);
    auto later = std::find_if(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(),
                              [&](auto* l) { return l->offsetMs > start; });
    int64_t end = later != order.end() ? (*later)->offsetMs
                  : doc.durationMs > start ? doc.durationMs
                                           : start + kLastCueMs;
    out.push_back({start, end, order[i]});
  }
  return out;
}

std::string subRip(const TranscriptDocument& doc) {
  std::string out;
  int n = 0;
  for (const auto& c : cues(doc)) {
    auto speaker = escapeSubRip(c.line->speaker);
    out += fmt::format("{}\n{} --> {}\n{}{}\n\n", ++n, cueTime(c.start, ','), cueTime(c.end, ','),
                       speaker.empty() ? "" : speaker + ": ", escapeSubRip(c.line->text));
  }
  return out;
}

std::string webVTT(const TranscriptDocument& doc) {
  std::string out = "WEBVTT\n\n";
  int n = 0;
  for (const auto& c : cues(doc)) {
    auto speaker = escapeVTT(c.line->speaker);
    out += fmt::format("{}\n{} --> {}\n{}{}\n\n", ++n, cueTime(c.start, '.'), cueTime(c.end, '.'),
                       speaker.empty() ? "" : "<v " + speaker + ">", escapeVTT(c.line->text));
  }
  return out;
}

}  // namespace

std::optional<TranscriptFormat> parseTranscriptFormat(std::string_view name) {
  auto n = core::toLower(core::trimView(name));
  if (n == "md") return TranscriptFormat::Markdown;
  if (n == "txt") return TranscriptFormat::Text;
  if (n == "srt") return TranscriptFormat::SubRip;
  if (n == "vtt") return TranscriptFormat::WebVTT;
  return std::nullopt;
}

std::string_view transcriptFormatExtension(TranscriptFormat f) {
  switch (f) {
    case TranscriptFormat::Markdown: return ".md";
    case TranscriptFormat::Text: return ".txt";
    case TranscriptFormat::SubRip: return ".srt";
    case TranscriptFormat::WebVTT: return ".vtt";
  }
  return ".txt";
}

std::string formatTranscript(const TranscriptDocument& doc, TranscriptFormat format) {
  switch (format) {
    case TranscriptFormat::Markdown: return markdown(doc);
    case TranscriptFormat::Text: return plainText(doc);
    case TranscriptFormat::SubRip: return subRip(doc);
    case TranscriptFormat::WebVTT: return webVTT(doc);
  }
  return plainText(doc);
}

}  // namespace app
