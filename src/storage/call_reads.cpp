// Reading calls for the interface: the active call's summary, the list of
// ended calls, and one call in detail (whose transcript is re-rendered from its
// batches and stored again when the stored text has gone stale).
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

constexpr int kEndedCallsLimit = 100;

bool nonBlank(std::string_view s) { return !core::trimView(s).empty(); }

}  // namespace

// A worker that has sent a heartbeat is stale when the last one is over 60 seconds old; one that
// has sent none gets 30 seconds from the start of the call. Exactly 60 or 30 seconds is not yet
// stale. A timestamp that cannot be parsed counts as not stale, and a heartbeat that is present
// but unreadable does not fall back to the start time.
bool workerHeartbeatIsStale(std::string_view heartbeat, std::string_view startedAt, bool active,
                            core::WallClock::time_point now) {
  using namespace std::chrono_literals;
  if (!active) return false;
  if (!heartbeat.empty()) {
    auto t = parseUTCTimestamp(heartbeat);
    return t && now - *t > 60s;
  }
  auto t = parseUTCTimestamp(startedAt);
  return t && now - *t > 30s;
}

// Having no active call is a normal answer, a default summary, and not an error. With several
// active calls the highest id is taken, the same choice as in activeCallIDTx.
Result<ActiveCallSummary> SQLiteStore::GetActiveCallSummary(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ActiveCallSummary> {
    std::optional<ActiveCallSummary> found;
    std::string questions;
    // The callback reads these columns by index, so a column added or moved here means renumbering
    // there. COALESCE turns NULLs into the defaults the interface gets, such as -1 for the
    // question index.
    auto st = c.query(R"(
      SELECT id, COALESCE(profile_json, '{}'), COALESCE(updated_at, ''), COALESCE(speaker_status, 'unconfirmed'),
             COALESCE(respondent_speaker_id, ''), COALESCE(fast_forward_count, 0), COALESCE(started_at, ''),
             COALESCE(worker_alive_at, ''), COALESCE(call_questions_json, '[]'), COALESCE(guide_json, ''),
             COALESCE(guide_block_index, 0), COALESCE(guide_question_index, -1)
      FROM calls WHERE status = 'active' ORDER BY id DESC LIMIT 1)",
                      [&](const sqlite::Stmt& s) {
                        ActiveCallSummary a;
                        a.Active = true;
                        a.CallID = s.int64(0);
                        a.ProfileJSON = s.text(1);
                        a.UpdatedAt = s.text(2);
                        a.SpeakerStatus = s.text(3);
                        a.RespondentSpeakerID = s.text(4);
                        a.FastForwardCount = s.int64(5);
                        a.StartedAt = s.text(6);
                        a.WorkerAliveAt = s.text(7);
                        // Kept aside as raw JSON because decoding can fail, and the error is
                        // returned from outside the row callback.
                        questions = s.text(8);
                        a.GuideJSON = s.text(9);
                        a.GuideBlockIndex = s.int64(10);
                        a.GuideQuestionIndex = s.int64(11);
                        found = std::move(a);
                      });
    if (!st) return core::fail(core::wrap("read active call summary", st.error()));
    if (!found) return ActiveCallSummary{};
    auto qs = decodeQuestions(questions);
    if (!qs) return core::fail(core::wrap("decode call questions", qs.error()));
    found->Questions = std::move(*qs);
    return std::move(*found);
  });
}

// Shared text without a WHERE clause, so each query adds its own; scanEndedCallSummary depends on
// the column order. The number counts the calls of the same research batch up to this id: with ids
// 3, 7 and 9 in a batch, call 7 is number 2. IS also matches NULL with NULL, so calls without a
// batch are numbered among themselves, where = would count none.
const char* const kEndedCallSummarySelect = R"(
  SELECT c.id, COALESCE(c.name, ''), COALESCE(c.profile_json, '{}'), COALESCE(c.started_at, ''),
         COALESCE(c.ended_at, ''), COALESCE(c.live_source_id, ''), COALESCE(c.core_interview_id, ''),
         COALESCE(c.core_web_url, ''), COALESCE(NULLIF(c.sync_state, ''), 'unsynced'), COALESCE(c.sync_error, ''),
         COALESCE(c.audio_path, ''), COALESCE(c.recording_only, 0), COALESCE(rb.deleted_at, ''),
         (SELECT COUNT(*) FROM calls n WHERE n.research_batch_id IS c.research_batch_id AND n.id <= c.id),
         COALESCE((SELECT recorded_ms FROM call_recorded_time t WHERE t.call_id = c.id), 0)
  FROM calls c LEFT JOIN research_batches rb ON rb.id = c.research_batch_id)";

EndedCallSummary scanEndedCallSummary(const sqlite::Stmt& s) {
  EndedCallSummary e;
  e.ID = s.int64(0);
  e.Name = s.text(1);
  e.ProfileJSON = s.text(2);
  e.StartedAt = s.text(3);
  e.EndedAt = s.text(4);
  e.LiveSourceID = s.text(5);
  e.CoreInterviewID = s.text(6);
  e.CoreWebURL = s.text(7);
  e.SyncState = s.text(8);
  e.SyncError = s.text(9);
  // Only the stored path is tested, not whether a file exists there.
  e.HasAudio = nonBlank(s.text(10));
  e.RecordingOnly = s.int64(11) != 0;
  // Uses RecordingOnly, CoreInterviewID and HasAudio, so it has to come after all three are set.
  e.RemoteOnly = e.RecordingOnly && nonBlank(e.CoreInterviewID) && !e.HasAudio;
  // The deletion time is that of the research batch, so a call is trashed along with its batch;
  // one without a batch reads an empty time and is not.
  e.Trashed = nonBlank(s.text(12));
  e.Number = s.int64(13);
  e.RecordedMs = s.int64(14);
  return e;
}

Result<std::vector<EndedCallSummary>> SQLiteStore::ListEndedCalls(const Context& ctx) {
  // The select text holds a literal '{}' as its default profile. It is passed as an argument and
  // not as the format string, so fmt leaves those braces alone.
  static const std::string sql =
      fmt::format("{} WHERE c.status = 'ended' ORDER BY c.id DESC LIMIT ?", kEndedCallSummarySelect);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<EndedCallSummary>> {
    std::vector<EndedCallSummary> out;
    auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanEndedCallSummary(s)); }, kEndedCallsLimit);
    if (!st) return core::fail(core::wrap("list ended calls", st.error()));
    return out;
  });
}

// Reads one call in any state and, for an ended one, brings its transcript up to date, so this
// read may also write to the calls row. An unknown id gives a default CallDetail and no error.
Result<CallDetail> SQLiteStore::GetCall(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<CallDetail> {
    std::optional<CallDetail> found;
    std::string questions;
    // The columns resemble kEndedCallSummarySelect but stand in another order with more fields, so
    // the two lists and their index numbers are kept up separately.
    auto st = c.query(R"(
      SELECT c.id, COALESCE(c.name, ''), COALESCE(c.profile_json, '{}'), COALESCE(c.transcript, ''),
             COALESCE(c.audio_path, ''), COALESCE(c.transcript_finalized_at, ''), COALESCE(c.started_at, ''),
             COALESCE(c.ended_at, ''), COALESCE(c.research_batch_id, 0), COALESCE(rb.name, ''),
             COALESCE(c.live_source_id, ''), COALESCE(c.core_interview_id, ''), COALESCE(c.core_web_url, ''),
             COALESCE(rb.core_folder_id, ''), COALESCE(NULLIF(c.sync_state, ''), 'unsynced'),
             COALESCE(c.sync_error, ''), COALESCE(c.recording_only, 0), COALESCE(rb.deleted_at, ''),
             COALESCE(c.call_questions_json, '[]'),
             (SELECT COUNT(*) FROM calls n WHERE n.research_batch_id IS c.research_batch_id AND n.id <= c.id),
             COALESCE((SELECT recorded_ms FROM call_recorded_time t WHERE t.call_id = c.id), 0)
      FROM calls c LEFT JOIN research_batches rb ON rb.id = c.research_batch_id
      WHERE c.id = ?)",
                      [&](const sqlite::Stmt& s) {
                        CallDetail d;
                        d.ID = s.int64(0);
                        d.Name = s.text(1);
                        d.ProfileJSON = s.text(2);
                        d.Transcript = s.text(3);
                        d.AudioPath = s.text(4);
                        d.HasAudio = nonBlank(d.AudioPath);
                        d.TranscriptFinalizedAt = s.text(5);
                        // Whether the transcript is final is derived from the time alone; no
                        // separate flag is read.
                        d.TranscriptFinalized = !d.TranscriptFinalizedAt.empty();
                        d.StartedAt = s.text(6);
                        d.EndedAt = s.text(7);
                        d.ResearchBatchID = s.int64(8);
                        d.ResearchBatchName = s.text(9);
                        d.LiveSourceID = s.text(10);
                        d.CoreInterviewID = s.text(11);
                        d.CoreWebURL = s.text(12);
                        d.CoreFolderID = s.text(13);
                        d.SyncState = s.text(14);
                        d.SyncError = s.text(15);
                        d.RecordingOnly = s.int64(16) != 0;
                        d.RemoteOnly = d.RecordingOnly && nonBlank(d.CoreInterviewID) && !d.HasAudio;
                        d.Trashed = nonBlank(s.text(17));
                        questions = s.text(18);
                        d.Number = s.int64(19);
                        d.RecordedMs = s.int64(20);
                        found = std::move(d);
                      },
                      callID);
    if (!st) return core::fail(core::wrap(fmt::format("read call {}", callID), st.error()));
    if (!found) return CallDetail{};
    auto qs = decodeQuestions(questions);
    if (!qs) return core::fail(core::wrap("decode call questions", qs.error()));
    found->Questions = std::move(*qs);
    // Only a call with an end time is refreshed; before that the stored transcript is returned as
    // it is. This runs on the same connection, after the query above has finished.
    if (!found->EndedAt.empty()) refreshEndedTranscript(c, *found);
    return std::move(*found);
  });
}

// An ended call shows the transcript rendered from its batches; when there is
// none, the stored text with its labels repaired. A changed text is stored back;
// a failure to store it is ignored, the caller still gets the new text.
void SQLiteStore::refreshEndedTranscript(sqlite::Conn& c, CallDetail& d) {
  auto rendered = materializeCallTranscriptTx(c, d.ID);
  std::string text;
  // A failed rendering is handled like a blank one: both fall back to the stored text, so an
  // unreadable start time does not make the call unreadable.
  if (rendered && nonBlank(*rendered)) {
    text = std::move(*rendered);
  } else {
    text = sanitizeStoredTranscriptLabels(d.Transcript);
  }
  // Without this test each view of an ended call would write the row and move its updated_at.
  if (text == d.Transcript) return;
  // One time serves both columns. The update sets transcript_finalized_at only where it is empty,
  // so a call finalised earlier keeps its first time while updated_at moves on.
  auto now = this->now();
  (void)c.exec(
      "UPDATE calls SET transcript = ?, transcript_finalized_at = CASE WHEN COALESCE(transcript_finalized_at, '') = '' "
      "THEN ? ELSE transcript_finalized_at END, updated_at = ? WHERE id = ?",
      text, now, now, d.ID);
  // The move has to follow the update, which still binds text.
  d.Transcript = std::move(text);
}

}  // namespace storage
