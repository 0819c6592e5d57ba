// Saving a call's transcript as a document: the call, its lines and speakers read
// from the store, rendered by the transcript formatter and written where the save
// dialog (or, in browser mode, the export folder) says.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/transcript_format.hpp"
#include "audio/recording_segments.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// An unknown role becomes empty, so the speaker list carries no role for it.
std::string roleText(std::string_view role) { return role == "unknown" ? std::string() : std::string(role); }

// "2026-03-01 14:05 UTC" from a stored timestamp; the text itself when it is not one.
std::string documentDate(std::string_view stored) {
  // Sixteen characters reach through the minutes, with the T at index 10. Only this shape is
  // checked; seconds are cut, not rounded, so 14:05:59 gives 14:05, and no time zone is converted.
  if (stored.size() < 16 || stored[10] != 'T') return std::string(stored);
  return fmt::format("{} {} UTC", stored.substr(0, 10), stored.substr(11, 5));
}

// The recording's own length when there is one; else the call's span, else up to its last line.
int64_t documentDuration(const storage::CallDetail& call, const TranscriptDocument& doc) {
  // A missing path, an unreadable length or a length of 0 falls through to the call's stored
  // times.
  if (auto path = callAudioPath(call); path && !path->empty())
    if (auto ms = audio::RecordingDurationMs(*path); ms && *ms > 0) return *ms;
  auto start = storage::parseUTCTimestamp(call.StartedAt);
  auto end = storage::parseUTCTimestamp(call.EndedAt);
  // Skipped when either time does not parse or the end is not after the start, leaving the offset
  // of the last line, or 0 for a call without lines.
  if (start && end && *end > *start)
    return std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
  return doc.lines.empty() ? 0 : doc.lines.back().offsetMs;
}

// One name per speaker, used by the speaker list and by every line alike: the name the
// researcher gave, else the role in the interview, else the detected speaker's letter.
std::string speakerName(std::string_view displayName, std::string_view role, std::string_view speakerID,
                        std::string_view respondent) {
  if (!displayName.empty()) return std::string(displayName);
  auto label = storage::ResearcherSpeakerLabel(role, speakerID, respondent);
  // Only the generic label gets the ID, to keep unnamed speakers apart: ID "B" gives "Speaker B".
  if (label == "Speaker" && !speakerID.empty()) label += fmt::format(" {}", speakerID);
  return label;
}

// Fills call as well as the document, because ExportCallTranscript still needs the call to work
// out the duration.
Result<TranscriptDocument> readDocument(storage::SQLiteStore& s, const core::Context& ctx, int64_t callID,
                                        storage::CallDetail& call) {
  call = TRY(s.GetCall(ctx, callID));
  if (call.ID == 0) return core::fail(fmt::format("call {} not found", callID));
  auto respondent = TRY(s.GetSpeakerState(ctx, callID)).RespondentSpeakerID;
  TranscriptDocument doc;
  // The call's name wins, then its number if positive, then its database ID.
  doc.title = !call.Name.empty() ? call.Name : fmt::format("Interview {}", call.Number > 0 ? call.Number : callID);
  doc.project = call.ResearchBatchName;
  doc.date = documentDate(call.StartedAt);
  std::map<std::string, std::string, std::less<>> names;
  for (auto& sp : TRY(s.ListEditableSpeakers(ctx, callID))) {
    auto name = speakerName(sp.DisplayName, sp.Role, sp.SpeakerID, respondent);
    auto role = roleText(sp.Role);
    // Avoids saying the same thing twice: a speaker named "Interviewer" with the role
    // "interviewer" is listed by name alone.
    if (core::toLower(name) == role) role.clear();
    // Must come before the next line, which moves name away.
    names[sp.SpeakerID] = name;
    doc.speakers.push_back({std::move(name), std::move(role)});
  }
  for (auto& l : TRY(s.CallTranscriptLines(ctx, callID))) {
    // The speaker list's name takes precedence, so a line matches its entry there. The line's own
    // fields serve only for an ID the list lacks.
    auto known = names.find(l.SpeakerID);
    auto speaker = known != names.end() ? known->second
                                        : speakerName(l.SpeakerDisplayName, l.SpeakerRole, l.SpeakerID, respondent);
    doc.lines.push_back({l.OffsetMs, std::move(speaker), std::move(l.Text)});
  }
  doc.notes = TRY(s.GetCallNotes(ctx, callID));
  for (auto& m : TRY(s.ListCallMarks(ctx, callID))) doc.marks.push_back({m.OffsetMs, std::move(m.Note)});
  for (auto& p : TRY(s.ListCallPauses(ctx, callID))) {
    auto from = storage::parseUTCTimestamp(p.PausedAt);
    auto to = storage::parseUTCTimestamp(p.ResumedAt);
    // -1 marks a pause of unknown length, where a time does not parse or the resume precedes the
    // pause; 0 is a real length. Paused at 14:05:00 and resumed at 14:05:30 gives 30000.
    int64_t lasted = from && to && *to >= *from
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count()
                         : -1;
    doc.pauses.push_back({p.OffsetMs, lasted});
  }
  return doc;
}

Status writeDocument(const std::string& path, std::string_view text) {
  auto fd = TRY(core::openPrivateFile(path, O_WRONLY | O_TRUNC));
  Status st;
  for (std::size_t off = 0; off < text.size();) {
    // One write may take only part of the text: if 4096 of 10000 bytes go out, the next round
    // starts at offset 4096. An interrupted call is repeated from the same offset.
    auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = core::fail(core::sysError("write", path, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // close is evaluated first, so the descriptor is released after a failed write too. Its error is
  // reported only if no write error came before, which keeps the first cause.
  if (::close(fd) != 0 && st) st = core::fail(core::sysError("close", path, errno));
  return st;
}

FileFilter formatFilter(TranscriptFormat f) {
  switch (f) {
    case TranscriptFormat::Markdown: return {"Markdown", "*.md"};
    case TranscriptFormat::Text: return {"Plain text", "*.txt"};
    case TranscriptFormat::SubRip: return {"SubRip subtitles", "*.srt"};
    case TranscriptFormat::WebVTT: return {"WebVTT subtitles", "*.vtt"};
  }
  return {"Plain text", "*.txt"};
}

}  // namespace

// The ID and format are checked before the store is read or a dialog opens. An empty path in a
// successful result means no target was chosen and nothing was written.
Result<std::string> App::ExportCallTranscript(int64_t callID, std::string_view formatName) {
  if (callID <= 0) return core::fail("call id is required");
  auto format = parseTranscriptFormat(formatName);
  if (!format) return core::fail(fmt::format("unknown transcript format {}: use md, txt, srt or vtt",
                                             core::quote(formatName)));
  storage::CallDetail call;
  auto doc = TRY(fromStoreForRead([&](storage::SQLiteStore& s) { return readDocument(s, ctx(), callID, call); }));
  // Catches a read that succeeded without running readDocument, as withStoreForRead allows when no
  // database exists; otherwise an empty document would be offered for saving.
  if (call.ID == 0) return core::fail(fmt::format("call {} not found", callID));
  // Worked out after the store read, since it may have to open the recording.
  doc.durationMs = documentDuration(call, doc);

  auto name = fmt::format("transcript-{}{}", callID, transcriptFormatExtension(*format));
  auto target = TRY(askSavePath("Save transcript", name, {formatFilter(*format)}));
  if (target.empty()) return std::string();
  TRY_WRAP("write transcript", writeDocument(target, formatTranscript(doc, *format)));
  return target;
}

}  // namespace app
