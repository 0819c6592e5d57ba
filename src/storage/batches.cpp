// Transcript batches: one row per final turn, always attached to the call that
// is active when it arrives, listed oldest first and rendered into the call's
// transcript text. Trigger batches ('manual_answer') are never listed or rendered.
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

constexpr int kDefaultBatchLimit = 80;
constexpr int kMaxBatchLimit = 200;

// A limit outside 1 to 200 falls back to 80 instead of being clamped: 200 stays 200, while 0 and
// 500 both give 80.
int effectiveLimit(int limit) { return limit >= 1 && limit <= kMaxBatchLimit ? limit : kDefaultBatchLimit; }

// Columns: id, text, created_at, speaker_id, display name, role, confidence.
constexpr const char* kBatchColumns = R"(
  b.id, b.text, b.created_at, COALESCE(b.speaker_id, ''), COALESCE(sn.display_name, ''),
  COALESCE(b.speaker_role, ''), COALESCE(b.speaker_confidence, 0))";
// The left join keeps lines whose speaker has no display name; their name reads as empty. Both
// listing queries are put together from these fragments, so the aliases b and sn must match across
// them.
constexpr const char* kBatchSource = R"(
  FROM batches b
  LEFT JOIN speaker_names sn ON sn.call_id = b.call_id AND sn.speaker_label = b.speaker_id)";
// Without COALESCE a row whose speaker_source is NULL would fail the comparison and drop out of
// the transcript.
constexpr const char* kCallLines = R"(
  WHERE b.call_id = ? AND COALESCE(b.speaker_source, '') <> 'manual_answer')";

// Reads by position, so it depends on the order in kBatchColumns; a query may add columns of its
// own only after index 6.
TranscriptBatch scanBatch(const sqlite::Stmt& s) {
  return TranscriptBatch{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.real(6)};
}

// The newest `limit` batches of a call, returned oldest first.
Result<std::vector<TranscriptBatch>> newestBatches(sqlite::Conn& c, int64_t callID, int limit) {
  // The inner query sorts descending so that LIMIT keeps the latest rows, and the outer one turns
  // them round. With 100 rows and a limit of 80, rows 21 to 100 come back, 21 first. The id
  // settles the order of rows created at the same time, so it has to flip together with
  // created_at.
  static const std::string sql = fmt::format(
      "SELECT * FROM (SELECT {} {} {} ORDER BY b.created_at DESC, b.id DESC LIMIT ?) ORDER BY created_at ASC, id ASC",
      kBatchColumns, kBatchSource, kCallLines);
  std::vector<TranscriptBatch> out;
  TRY(c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanBatch(s)); }, callID, effectiveLimit(limit)));
  return out;
}

// Every line of a call, oldest first, each with its place in the recording; a line
// stored without one counts from the call's start to its creation.
Result<std::vector<CallTranscriptLine>> allLines(sqlite::Conn& c, int64_t callID, core::WallClock::time_point start) {
  // The second left join leaves offset_ms NULL for a line without an offset row. It is column 7,
  // right after the seven that scanBatch reads.
  static const std::string sql =
      fmt::format("SELECT {}, o.offset_ms {} LEFT JOIN transcript_line_offsets o ON o.batch_id = b.id {} "
                  "ORDER BY b.created_at ASC, b.id ASC",
                  kBatchColumns, kBatchSource, kCallLines);
  std::vector<CallTranscriptLine> out;
  TRY(c.query(
      sql,
      [&](const sqlite::Stmt& s) {
        auto b = scanBatch(s);
        // This must come before the next statement, which moves CreatedAt out of b. The test is
        // for NULL and not for zero, because 0 is a valid stored offset.
        int64_t offset = s.isNull(7) ? offsetSinceStart(start, b.CreatedAt) : s.int64(7);
        out.push_back({std::move(b.ID), std::move(b.Text), std::move(b.SpeakerID), std::move(b.SpeakerDisplayName),
                       std::move(b.SpeakerRole), b.SpeakerConfidence, offset, std::move(b.CreatedAt)});
      },
      callID));
  return out;
}

// A query that matches nothing succeeds without running its callback, so this supplies the cause
// to wrap when a required call is absent.
const core::Error& errNoRows() {
  static const core::Error e("no rows in result set");
  return e;
}

// Error texts differ between the stand-alone rendering and the one inside finalisation.
struct RenderTexts {
  bool inTx;
};

// Reads the call, then its lines, and stops at the first failure with an error that names the
// step. It only returns the text; storing it is left to the caller, as refreshEndedTranscript
// does.
Result<std::string> renderTranscript(sqlite::Conn& c, int64_t callID, RenderTexts texts) {
  auto readCtx = texts.inTx ? fmt::format("read call {}", callID) : fmt::format("read call {} for transcript", callID);
  std::optional<std::pair<std::string, std::string>> call;
  auto st = c.query("SELECT COALESCE(started_at, ''), COALESCE(respondent_speaker_id, '') FROM calls WHERE id = ?",
                    [&](const sqlite::Stmt& s) { call.emplace(s.text(0), s.text(1)); }, callID);
  if (!st) return core::fail(core::wrap(readCtx, st.error()));
  if (!call) return core::fail(core::wrap(readCtx, errNoRows()));
  auto& [startedAt, respondentID] = *call;

  auto start = parseUTCTimestamp(startedAt);
  // An unparsable started_at ends the rendering even when each line has a stored offset and would
  // not need it.
  if (!start) {
    auto ctx = texts.inTx ? std::string("parse started_at") : fmt::format("parse call started_at {}", core::quote(startedAt));
    return core::fail(core::wrap(ctx, start.error()));
  }
  auto lines = allLines(c, callID, *start);
  if (!lines) {
    auto ctx = texts.inTx ? std::string("list batches for materialize")
                          : fmt::format("list transcript batches for call {}", callID);
    return core::fail(core::wrap(ctx, lines.error()));
  }
  std::string out;
  for (const auto& l : *lines) {
    // Every rendered line starts with a bracket, so out is empty only before the first one. Lines
    // are thus separated by newlines with none at the end, and a call without lines gives an empty
    // string.
    if (!out.empty()) out += '\n';
    // The label is worked out on each rendering from the call's present respondent_speaker_id, so
    // a changed respondent shows up the next time the text is rendered.
    out += fmt::format("[{}] {}: {}", formatLineOffset(l.OffsetMs),
                       ResearcherSpeakerLabel(l.SpeakerRole, l.SpeakerID, respondentID), l.Text);
  }
  return out;
}

// Inserts a batch row under `id` into `callID`, with its place in the recording when given.
Status insertBatchRow(sqlite::Conn& c, std::string_view id, int64_t callID, std::string_view text,
                      const BatchSpeakerMeta& meta, std::optional<int64_t> offsetMs, std::string_view createdAt) {
  // A speaker that normalises to nothing is stored as NULL, whereas an empty role becomes
  // 'unknown' and an empty source 'diarization'.
  auto speaker = NormalizeSpeakerID(meta.SpeakerID);
  auto r = c.exec(
      "INSERT INTO batches (id, text, created_at, call_id, speaker_id, speaker_role, speaker_confidence, "
      "speaker_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      id, text, createdAt, callID, speaker.empty() ? std::optional<std::string>() : std::optional<std::string>(speaker),
      meta.SpeakerRole.empty() ? std::string_view("unknown") : std::string_view(meta.SpeakerRole),
      meta.SpeakerConfidence,
      meta.SpeakerSource.empty() ? std::string_view("diarization") : std::string_view(meta.SpeakerSource));
  if (!r) return core::fail(core::wrap("insert transcript batch", r.error()));
  // This is a second INSERT, so callers that pass an offset run the function inside a transaction;
  // otherwise a failure here could leave the line stored without its place. A negative offset is
  // raised to zero: -250 is stored as 0.
  if (offsetMs) {
    auto o = c.exec("INSERT INTO transcript_line_offsets (batch_id, call_id, offset_ms) VALUES (?, ?, ?)", id, callID,
                    std::max<int64_t>(0, *offsetMs));
    if (!o) return core::fail(core::wrap("insert transcript line offset", o.error()));
  }
  return core::ok();
}

// Inserts a batch into the active call, with its place in the recording when given; the batch id.
Result<std::string> insertLine(sqlite::Conn& c, std::string_view text, const BatchSpeakerMeta& meta,
                               std::optional<int64_t> offsetMs, std::string_view now) {
  // The result wraps an optional, so the call id is **active and may be read only after both
  // layers have been tested.
  auto active = activeCallIDTx(c);
  if (!active || !*active) return core::fail(ErrNoActiveCallForBatch());
  auto id = randomBatchID();
  if (!id) return core::fail(core::wrap("insert transcript batch", id.error()));
  TRY(insertBatchRow(c, *id, **active, text, meta, offsetMs, now));
  return *id;
}

}  // namespace

const core::Error& ErrNoActiveCallForBatch() {
  static const core::Error e = core::Error::sentinel("cannot insert transcript batch without active call");
  return e;
}

// Should several calls be active, the highest id wins. Having none is an empty optional and not an
// error, which leaves the meaning to the caller: insertLine fails, ListTranscriptBatches returns
// an empty list.
Result<std::optional<int64_t>> activeCallIDTx(sqlite::Conn& c) {
  return c.queryOptional<int64_t>("SELECT id FROM calls WHERE status = 'active' ORDER BY id DESC LIMIT 1");
}

// Works on the connection it is given, so it can take part in a transaction the caller has already
// opened.
Result<std::string> materializeCallTranscriptTx(sqlite::Conn& c, int64_t callID) {
  return renderTranscript(c, callID, {.inTx = true});
}

Status SQLiteStore::InsertBatchWithSpeaker(const Context& ctx, std::string_view text, const BatchSpeakerMeta& meta) {
  auto trimmed = core::trimView(text);
  // Blank text counts as success and is dropped before the active call is looked up, so it
  // succeeds even when no call is active.
  if (trimmed.empty()) return core::ok();
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    // Without an offset only one INSERT runs, so no explicit transaction is opened here, unlike in
    // InsertTranscriptLine.
    TRY(insertLine(c, trimmed, meta, std::nullopt, now()));
    return core::ok();
  });
}

// Gives the new batch id, or an empty string when the text was blank and nothing was stored. The
// id is set inside the transaction but returned only once inTx has succeeded.
Result<std::string> SQLiteStore::InsertTranscriptLine(const Context& ctx, std::string_view text,
                                                      const BatchSpeakerMeta& meta, int64_t offsetMs) {
  auto trimmed = core::trimView(text);
  if (trimmed.empty()) return std::string();
  std::string id;
  TRY(inTx(ctx, "begin insert transcript line", "commit insert transcript line", [&](sqlite::Conn& c) -> Status {
    id = TRY(insertLine(c, trimmed, meta, offsetMs, now()));
    return core::ok();
  }));
  return id;
}

// Stores a line under the id, call and creation time it already carries, so it reaches its own
// call even if another is active by now, and sorts by its original time. False means nothing was
// written: the text was blank or the id was already there.
Result<bool> SQLiteStore::StorePendingTranscriptLine(const Context& ctx, const PendingTranscriptLine& line) {
  auto trimmed = core::trimView(line.text);
  if (trimmed.empty()) return false;
  bool stored = false;
  TRY(inTx(ctx, "begin store transcript line", "commit store transcript line", [&](sqlite::Conn& c) -> Status {
    // A line replayed after a crash may have been stored just before it.
    auto known = c.queryOptional<int64_t>("SELECT 1 FROM batches WHERE id = ?", line.batchID);
    if (!known) return core::fail(core::wrap("look up transcript batch", known.error()));
    // Ends the transaction as a success and leaves the existing row untouched, so replaying a line
    // twice still gives one row.
    if (*known) return core::ok();
    TRY(insertBatchRow(c, line.batchID, line.callID, trimmed, line.meta, line.offsetMs, line.createdAt));
    stored = true;
    return core::ok();
  }));
  return stored;
}

Result<std::vector<CallTranscriptLine>> SQLiteStore::CallTranscriptLines(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<CallTranscriptLine>> {
    auto what = fmt::format("list transcript lines for call {}", callID);
    auto started = c.queryOptional<std::string>("SELECT COALESCE(started_at, '') FROM calls WHERE id = ?", callID);
    if (!started) return core::fail(core::wrap(what, started.error()));
    // An unknown call gives an empty list here, where renderTranscript reports an error.
    if (!*started) return std::vector<CallTranscriptLine>{};
    // An unparsable start does not fail this read; only lines without a stored offset make use of
    // the value.
    auto start = parseUTCTimestamp(**started).value_or(core::WallClock::time_point{});
    auto out = allLines(c, callID, start);
    if (!out) return core::fail(core::wrap(what, out.error()));
    return out;
  });
}

Result<std::vector<TranscriptBatch>> SQLiteStore::ListTranscriptBatches(const Context& ctx, int limit) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<TranscriptBatch>> {
    auto active = activeCallIDTx(c);
    if (!active) return core::fail(core::wrap("list transcript batches", active.error()));
    if (!*active) return std::vector<TranscriptBatch>{};
    auto out = newestBatches(c, **active, limit);
    if (!out) return core::fail(core::wrap("list transcript batches", out.error()));
    return out;
  });
}

// Takes a call in any state. An id that matches no call gives an empty list, since the query finds
// no rows.
Result<std::vector<TranscriptBatch>> SQLiteStore::ListTranscriptBatchesForCall(const Context& ctx, int64_t callID,
                                                                                int limit) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<TranscriptBatch>> {
    auto out = newestBatches(c, callID, limit);
    if (!out) return core::fail(core::wrap(fmt::format("list transcript batches for call {}", callID), out.error()));
    return out;
  });
}

Result<std::string> SQLiteStore::MaterializeCallTranscript(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) { return renderTranscript(c, callID, {.inTx = false}); });
}

}  // namespace storage
