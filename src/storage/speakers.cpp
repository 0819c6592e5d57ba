// Speakers of a call: the lists shown to the researcher, the speaker state that
// tells whether the research worker waits for a confirmed respondent, and the
// two ways of assigning roles (live confirmation, after-the-fact setting).
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// A stable speaker id: not NULL, not empty, not UNKNOWN or PENDING in any case.
constexpr const char* kStableSpeaker =
    "b.speaker_id IS NOT NULL AND TRIM(b.speaker_id) <> '' AND UPPER(TRIM(b.speaker_id)) NOT IN ('UNKNOWN', 'PENDING')";

}  // namespace

// Lists the candidates for the respondent, those with the most batches first. The filter works per
// batch: a speaker with two interviewer batches and three others appears with a count of 3. A NULL
// role is read as unknown, because comparing NULL with <> would drop the batch.
Result<std::vector<DetectedSpeaker>> SQLiteStore::ListDetectedSpeakers(const Context& ctx, int64_t callID) {
  // Formatted once and then reused, since the inserted condition is a constant; the call id is
  // bound on each run. MIN(b.text) picks the sample that sorts first, not the earliest one: "Yes"
  // and "Hello" give "Hello".
  static const std::string sql = fmt::format(R"(
    SELECT b.speaker_id, COALESCE(sn.display_name, ''), MIN(b.text), COUNT(*), COALESCE(AVG(b.speaker_confidence), 0)
    FROM batches b
    LEFT JOIN speaker_names sn ON sn.call_id = b.call_id AND sn.speaker_label = b.speaker_id
    WHERE b.call_id = ? AND {} AND COALESCE(b.speaker_role, 'unknown') <> 'interviewer'
    GROUP BY b.speaker_id, sn.display_name
    ORDER BY COUNT(*) DESC, b.speaker_id ASC)",
                                             kStableSpeaker);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<DetectedSpeaker>> {
    std::vector<DetectedSpeaker> out;
    auto st = c.query(sql, [&](const sqlite::Stmt& s) {
      out.push_back(DetectedSpeaker{s.text(0), s.text(1), s.text(2), s.int64(3), s.real(4)});
    }, callID);
    if (!st) return core::fail(core::wrap("list detected speakers", st.error()));
    return out;
  });
}

// Unlike ListDetectedSpeakers, this keeps interviewer batches, so both roles can be reassigned
// from the list.
Result<std::vector<EditableSpeaker>> SQLiteStore::ListEditableSpeakers(const Context& ctx, int64_t callID) {
  // MAX picks the role that sorts last, so a speaker with both respondent and unknown batches
  // shows as unknown. Blank and NULL roles also end as unknown when there is no other. A NULL
  // confidence counts as 0 here but is skipped in ListDetectedSpeakers: 0.8 and NULL average 0.4
  // here and 0.8 there.
  static const std::string sql = fmt::format(R"(
    SELECT b.speaker_id, COALESCE(sn.display_name, ''), COALESCE(NULLIF(MAX(COALESCE(b.speaker_role, '')), ''), 'unknown'),
           MIN(b.text), COUNT(*), AVG(COALESCE(b.speaker_confidence, 0))
    FROM batches b
    LEFT JOIN speaker_names sn ON sn.call_id = b.call_id AND sn.speaker_label = b.speaker_id
    WHERE b.call_id = ? AND {}
    GROUP BY b.speaker_id, sn.display_name
    ORDER BY COUNT(*) DESC, b.speaker_id ASC)",
                                             kStableSpeaker);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<EditableSpeaker>> {
    std::vector<EditableSpeaker> out;
    auto st = c.query(sql, [&](const sqlite::Stmt& s) {
      out.push_back(EditableSpeaker{s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.real(5)});
    }, callID);
    if (!st) return core::fail(core::wrap("list editable speakers", st.error()));
    return out;
  });
}

Result<SpeakerStatePayload> SQLiteStore::GetSpeakerState(const Context& ctx, int64_t callID) {
  SpeakerStatePayload out;
  // The row callback does not run for an unknown call id. The flag tells that case apart, and the
  // caller then gets a default payload and no error.
  bool found = false;
  TRY(withConn(ctx, [&](sqlite::Conn& c) -> Status {
    return wrapped("read speaker state",
                   c.query("SELECT COALESCE(speaker_status, 'unconfirmed'), COALESCE(respondent_speaker_id, '') "
                           "FROM calls WHERE id = ?",
                           [&](const sqlite::Stmt& s) {
                             out.SpeakerStatus = s.text(0);
                             out.RespondentSpeakerID = s.text(1);
                             found = true;
                           },
                           callID));
  }));
  if (!found) return SpeakerStatePayload{};
  out.DetectedSpeakers = TRY(ListDetectedSpeakers(ctx, callID));
  // Any status other than confirmed pauses extraction, including a NULL one, which the query reads
  // as unconfirmed. The uncertain status differs just in the reason given.
  out.ExtractionPaused = out.SpeakerStatus != "confirmed";
  if (out.ExtractionPaused)
    out.ExtractionPauseReason = out.SpeakerStatus == "uncertain" ? "speaker uncertain" : "confirm respondent speaker";
  return out;
}

namespace {

// The interviewer is the one other stable speaker of the call, if there is exactly one.
Result<std::string> otherStableSpeakerID(sqlite::Conn& c, int64_t callID, std::string_view speakerID) {
  static const std::string sql =
      fmt::format("SELECT DISTINCT b.speaker_id FROM batches b WHERE b.call_id = ? AND {} AND b.speaker_id <> ?",
                  kStableSpeaker);
  std::vector<std::string> others;
  TRY(wrapped("list stable speakers",
              c.query(sql, [&](const sqlite::Stmt& s) { others.push_back(s.text(0)); }, callID, speakerID)));
  // With two or more others there is no telling which one is the interviewer, so the answer is
  // empty, as it is with none. ConfirmRespondentSpeaker then tags the respondent alone.
  return others.size() == 1 ? others.front() : std::string();
}

// When the worker has consumed every batch of the call, moves its cursor back by
// one batch so that the latest batch is processed again with the confirmed roles.
Result<ConfirmRespondentSpeakerOutcome> rewindWorkerCursorIfCaughtUp(sqlite::Conn& c, int64_t callID) {
  ConfirmRespondentSpeakerOutcome none;
  auto cursor = c.queryValue<std::string>("SELECT COALESCE(last_applied_batch_id, '') FROM calls WHERE id = ?", callID);
  if (!cursor) return core::fail(core::wrap("read worker cursor", cursor.error()));
  // An empty cursor means that no batch has been applied yet, so there is nothing to step back
  // from.
  if (cursor->empty()) return none;

  std::optional<std::string> createdAt;
  auto st = c.query("SELECT created_at FROM batches WHERE id = ? AND call_id = ?",
                    [&](const sqlite::Stmt& s) { createdAt = s.text(0); }, *cursor, callID);
  if (!st) return core::fail(core::wrap("load cursor batch", st.error()));
  // The cursor names no batch of this call, so it has no position to compare with and stays where
  // it is.
  if (!createdAt) return none;

  // Batches are ordered by created_at and then by id, so equal times still have a definite order.
  // The plain ? takes number 1, which makes ?2 the time and ?3 the cursor id.
  auto after = c.queryValue<int64_t>(
      "SELECT COUNT(*) FROM batches WHERE call_id = ? AND (created_at > ?2 OR (created_at = ?2 AND id > ?3))", callID,
      *createdAt, *cursor);
  if (!after) return core::fail(core::wrap("count batches after cursor", after.error()));
  // Batches still waiting behind the cursor will be processed after the confirmation anyway, so no
  // rewind is needed.
  if (*after > 0) return none;

  // Uses the same order as the count above, read backwards: with batches b1, b2, b3 and the cursor
  // on b3, this finds b2. If the cursor is on the first batch there is no predecessor, the cursor
  // becomes NULL and the outcome reports an empty id.
  auto before = c.queryOptional<std::string>(
      "SELECT id FROM batches WHERE call_id = ? AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) "
      "ORDER BY created_at DESC, id DESC LIMIT 1",
      callID, *createdAt, *cursor);
  if (!before) return core::fail(core::wrap("find predecessor batch", before.error()));
  TRY(wrapped("rewind worker cursor",
              c.exec("UPDATE calls SET last_applied_batch_id = ? WHERE id = ?", *before, callID)));
  return ConfirmRespondentSpeakerOutcome{true, *cursor, before->value_or("")};
}

}  // namespace

// Marks the respondent on the call, tags the batches and, on the first confirmation, may rewind
// the worker's cursor, all in one transaction so that the worker does not meet a half-assigned
// call. The outcome keeps its defaults when no rewind took place.
Result<ConfirmRespondentSpeakerOutcome> SQLiteStore::ConfirmRespondentSpeaker(const Context& ctx, int64_t callID,
                                                                              std::string_view speakerID) {
  auto speaker = core::trim(speakerID);
  if (UnstableSpeakerID(speaker)) return core::fail("speaker id is required");
  ConfirmRespondentSpeakerOutcome outcome;
  TRY(inTx(ctx, "begin confirm respondent tx", "commit confirm respondent", [&](sqlite::Conn& c) -> Status {
    // Read before the update below, which would hide whether the call was already confirmed. The
    // rewind at the end depends on the old value.
    auto status = c.queryOptional<std::string>(
        "SELECT COALESCE(speaker_status, 'unconfirmed') FROM calls WHERE id = ?", callID);
    if (!status) return core::fail(core::wrap("read speaker status", status.error()));
    // The outer result carries a query failure, the inner optional a missing call; each gets its
    // own error.
    if (!*status) return core::fail(core::wrap("read speaker status", core::Error("no rows in result set")));

    auto count = c.queryValue<int64_t>("SELECT COUNT(*) FROM batches WHERE call_id = ? AND speaker_id = ?", callID,
                                       speaker);
    if (!count) return core::fail(core::wrap("verify speaker id", count.error()));
    // The id must match a batch exactly, so a mistyped one cannot become the respondent.
    if (*count == 0) return core::failf("speaker {} not found in transcript batches", core::quote(speaker));

    TRY(wrapped("confirm respondent speaker",
                c.exec("UPDATE calls SET respondent_speaker_id = ?, speaker_status = 'confirmed', updated_at = ? "
                       "WHERE id = ? AND status = 'active'",
                       speaker, now(), callID)));
    auto interviewer = TRY(otherStableSpeakerID(c, callID, speaker));
    // ?1 is the respondent, ?2 the interviewer or empty, ?3 the call. The ?2 <> '' guard keeps an
    // undecided interviewer from matching batches with an empty id. If S1 is confirmed and S2 is
    // the one other speaker, both are tagged; with S3 present too, S1 alone is tagged and the rest
    // keep their roles.
    TRY(wrapped("tag respondent batches",
                c.exec("UPDATE batches SET speaker_role = CASE WHEN speaker_id = ?1 THEN 'respondent' "
                       "ELSE 'interviewer' END, speaker_source = 'user_confirmed' "
                       "WHERE call_id = ?3 AND speaker_id IS NOT NULL AND (speaker_id = ?1 OR (?2 <> '' AND speaker_id = ?2))",
                       speaker, interviewer, callID)));
    // Confirming again must not rewind again, or each repeat would have the latest batch processed
    // once more.
    if (**status != "confirmed") outcome = TRY(rewindWorkerCursorIfCaughtUp(c, callID));
    return core::ok();
  }));
  return outcome;
}

// Sets both roles from explicit choices, so it does not have to infer the interviewer. It leaves
// the worker's cursor alone, unlike ConfirmRespondentSpeaker.
Status SQLiteStore::UpdateCallSpeakerRoles(const Context& ctx, int64_t callID, std::string_view respondentID,
                                           std::string_view interviewerID) {
  auto respondent = core::trim(respondentID), interviewer = core::trim(interviewerID);
  if (callID <= 0 || respondent.empty() || interviewer.empty())
    return core::fail("respondent and interviewer speakers are required");
  if (respondent == interviewer) return core::fail("respondent and interviewer must be different speakers");
  return inTx(ctx, "begin update speaker roles", "commit speaker roles", [&](sqlite::Conn& c) -> Status {
    constexpr const char* kCount = "SELECT COUNT(*) FROM batches WHERE call_id = ? AND speaker_id = ?";
    auto nr = c.queryValue<int64_t>(kCount, callID, respondent);
    if (!nr) return core::fail(core::wrap("verify respondent speaker", nr.error()));
    auto ni = c.queryValue<int64_t>(kCount, callID, interviewer);
    if (!ni) return core::fail(core::wrap("verify interviewer speaker", ni.error()));
    // Both speakers must have batches in the call, and this is checked before the first write.
    if (*nr == 0 || *ni == 0) return core::fail("selected speakers were not found in this session");

    // There is no condition on the call's status here, so the roles can also be set once the call
    // is no longer active.
    TRY(wrapped("update call speaker roles",
                c.exec("UPDATE calls SET respondent_speaker_id = ?, speaker_status = 'confirmed', updated_at = ? "
                       "WHERE id = ?",
                       respondent, now(), callID)));
    // Speakers who held either role before fall back to unknown, so each role ends up with one
    // speaker; observers keep theirs. If S1 and S2 had the roles and S1 and S3 are chosen now, S2
    // becomes unknown, and its speaker_source stays as it was.
    return wrapped("update batch speaker roles",
                   c.exec("UPDATE batches SET speaker_role = CASE WHEN speaker_id = ?1 THEN 'respondent' "
                          "WHEN speaker_id = ?2 THEN 'interviewer' "
                          "WHEN speaker_role IN ('respondent', 'interviewer') THEN 'unknown' ELSE speaker_role END, "
                          "speaker_source = CASE WHEN speaker_id IN (?1, ?2) THEN 'user_confirmed' ELSE speaker_source END "
                          "WHERE call_id = ?3 AND speaker_id IS NOT NULL",
                          respondent, interviewer, callID));
  });
}

}  // namespace storage
