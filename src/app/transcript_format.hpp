// A call's transcript as a document to take elsewhere: Markdown and plain text for
// reading, SubRip and WebVTT for players. Pure text work, no store or files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class TranscriptFormat { Markdown, Text, SubRip, WebVTT };

// "md", "txt", "srt" or "vtt" (any case, blanks around ignored).
std::optional<TranscriptFormat> parseTranscriptFormat(std::string_view name);
std::string_view transcriptFormatExtension(TranscriptFormat f);

struct TranscriptDocument {
  struct Speaker {
    std::string name, role;
  };
  struct Line {
    int64_t offsetMs = 0;  // where the line is heard in the recording
    std::string speaker, text;
  };
  std::string title, project, date;
  int64_t durationMs = 0;  // the recording's length; 0 when unknown
  std::vector<Speaker> speakers;
  std::vector<Line> lines;
  // The researcher's own notes and marked moments (in recording order).
  struct Mark {
    int64_t offsetMs = 0;
    std::string note;
  };
  std::string notes;
  std::vector<Mark> marks;
  // Where the call went off the record, and for how long (-1: until the end).
  struct Pause {
    int64_t offsetMs = 0;
    int64_t durationMs = -1;
  };
  std::vector<Pause> pauses;
};

std::string formatTranscript(const TranscriptDocument& doc, TranscriptFormat format);

}  // namespace app
