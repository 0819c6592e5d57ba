/*
 * Follows a call through the store: starting it, finalizing its transcript, listing and reading
 * it, and changing its profile, language, name, audio path and pauses. Most tests act through the
 * store's methods and then read the columns back with plain SQL, so both the returned value and
 * the stored row are checked. Direct SQL also sets up states that the methods alone would not
 * give, such as two active calls or a stale transcript. Each test makes its own TempStore, so row
 * ids start afresh and some tests rely on the first project being 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <tuple>

#include "store_fixture.hpp"

using namespace storetest;
using ::testing::StartsWith;

namespace {

// The column name is pasted into the SQL because a name can't be bound as a parameter, so pass
// literals only. NULL reads as an empty string, and callers can't tell the two apart.
std::string callText(TempStore& db, int64_t id, const char* column) {
  return db.query<std::string>(fmt::format("SELECT COALESCE({}, '') FROM calls WHERE id = ?", column), id);
}

// Leaves manual_answer_at NULL unless a time is given. The status isn't set here and comes from
// the table's default.
int64_t probe(TempStore& db, int64_t call, const char* manualAnswerAt = nullptr) {
  return db.exec([&](storage::sqlite::Conn& c) -> core::Result<int64_t> {
    TRY(c.exec("INSERT INTO probes (call_id, text, manual_answer_at) VALUES (?, 'why?', ?)", call,
               manualAnswerAt ? std::optional<std::string>(manualAnswerAt) : std::nullopt));
    // The last row id belongs to the connection, so it has to be read inside the same callback as
    // the insert.
    return c.lastInsertRowID();
  });
}

TEST(StartCall, InsertsActiveCallWithFrozenQuestionsAndLanguage) {
  TempStore db;
  auto project = db.project("P", R"([{"id":"q1","text":"Why?"}])");
  struct Case {
    const char* language;
    const char* want;
  } cases[] = {{"", "en"}, {"  de ", "de"}, {"xx", "xx"}};
  // An empty language becomes "en", outer spaces are trimmed, and an unknown code such as "xx" is
  // kept as given.
  for (auto& c : cases) {
    auto id = db->StartCall(bg(), project, c.language);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(callText(db, *id, "stt_language"), c.want);
    EXPECT_EQ(callText(db, *id, "status"), "active");
    EXPECT_EQ(callText(db, *id, "call_questions_json"), R"([{"id":"q1","text":"Why?"}])");
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(callText(db, *id, "live_source_id"),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    EXPECT_EQ(callText(db, *id, "started_at"), callText(db, *id, "updated_at"));
  }
  // Three starts leave one active call, because each start ends the call before it.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls WHERE status = 'active'"), 1);

  auto rec = db->StartRecordingCall(bg(), project);
  ASSERT_TRUE(rec);
  // A recording-only call freezes an empty list even though its project has a question.
  EXPECT_EQ(callText(db, *rec, "call_questions_json"), "[]");
  EXPECT_EQ(callText(db, *rec, "stt_language"), "en");
  EXPECT_EQ(db.query("SELECT recording_only FROM calls WHERE id = ?", *rec), 1);
}

TEST(StartCall, EndsEveryPreviousActiveCallAndDismissesTheirProbes) {
  TempStore db;
  auto project = db.project();
  auto first = db.startCall(project);
  // A second active call, as a crashed session or the worker could leave behind.
  db.sql("INSERT INTO calls (research_batch_id, status, started_at) VALUES (1, 'active', '2024-01-01T00:00:00.000Z')");
  auto second = db.query("SELECT MAX(id) FROM calls");
  // The 2099 time puts this batch after the start of the call whenever the test runs.
  db.batch(first, {"b_1", "hello", "2099-01-01T00:00:00.000Z", "A"});
  auto pending = probe(db, first), manual = probe(db, second, "2024-01-01T00:00:01.000Z");

  auto third = db->StartCall(bg(), project, "en");
  ASSERT_TRUE(third) << third.error().message();
  // Both earlier calls must end, not just the newest one.
  for (auto id : {first, second}) {
    EXPECT_EQ(callText(db, id, "status"), "ended");
    EXPECT_FALSE(callText(db, id, "ended_at").empty());
    EXPECT_FALSE(callText(db, id, "transcript_finalized_at").empty());
  }
  EXPECT_THAT(callText(db, first, "transcript"), ::testing::EndsWith("Speaker: hello"));
  // Joins status and reason so that one comparison covers both columns.
  EXPECT_EQ(db.query<std::string>("SELECT status || '/' || COALESCE(dismissed_reason, '') FROM probes WHERE id = ?", pending),
            "dismissed/call_ended");
  // A probe that has a manual answer time is left pending even though its call was ended too.
  EXPECT_EQ(db.query<std::string>("SELECT status FROM probes WHERE id = ?", manual), "pending");
}

TEST(StartCall, RefusesMissingOrDeletedProjectAndLeavesCallsAlone) {
  TempStore db;
  auto project = db.project();
  auto active = db.startCall(project);
  // Deletion here only fills deleted_at; the row remains, so StartCall has to check the column and
  // not just that the id exists.
  db.sql(fmt::format("UPDATE research_batches SET deleted_at = '2024-01-01' WHERE id = {}", project));
  // A deleted project and an id that never existed give the same error text.
  for (auto id : {project, int64_t{42}}) {
    auto st = db->StartCall(bg(), id, "en");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("research batch {} not found", id));
  }
  // A refused start must not have ended the running call: the old call ends only if the new one
  // begins.
  EXPECT_EQ(callText(db, active, "status"), "active");
}

TEST(StartCall, NullQuestionPackFromTheWorkerIsAnEmptyList) {
  TempStore db;
  auto project = db.project("P", "null");
  auto id = db->StartCall(bg(), project, "en");
  ASSERT_TRUE(id) << id.error().message();
  // Reading the summary decodes the stored questions again, so this covers the read side as well
  // as the start.
  auto active = db->GetActiveCallSummary(bg());
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_TRUE(active->Questions.empty());
}

TEST(StartCall, BadQuestionPackFailsWholeStart) {
  TempStore db;
  // Valid JSON of the wrong shape. The error must stop the start before a call row is kept.
  auto project = db.project("P", R"({"not":"a list"})");
  auto st = db->StartCall(bg(), project, "en");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("decode questions: "));
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM calls"), 0);
}

TEST(FinalizeCall, ActiveAndByID) {
  TempStore db;
  ASSERT_TRUE(db->FinalizeActiveCall(bg()));  // no active call: nothing to do
  auto none = db->ActiveCallID(bg());
  // Asking for the active call's id is an error when there is none, whereas finalizing then
  // succeeds quietly.
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::is(none.error(), storage::ErrNoActiveCall()));

  auto call = db.startCall();
  EXPECT_EQ(db->ActiveCallID(bg()).value_or(0), call);
  auto forBatch = db->ActiveCallIDForBatch(bg(), 1);
  ASSERT_TRUE(forBatch);
  EXPECT_EQ(*forBatch, std::pair(call, true));
  // The lookup by project treats "none" as a normal answer: id 0 and false, with no error.
  EXPECT_EQ(db->ActiveCallIDForBatch(bg(), 7).value(), std::pair(int64_t{0}, false));

  db.batch(call, {"b_1", "one", "2099-01-01T00:00:00.000Z", "A"});
  // Finalizing by id writes the transcript but leaves the call active; ending it is left to
  // FinalizeActiveCall.
  ASSERT_TRUE(db->FinalizeCallByID(bg(), call));
  EXPECT_EQ(callText(db, call, "status"), "active");
  EXPECT_THAT(callText(db, call, "transcript"), ::testing::HasSubstr("Speaker: one"));

  // Sets an end time while the status is still active, so the next finalize still picks this call
  // up.
  db.sql(fmt::format("UPDATE calls SET ended_at = '2000-01-01T00:00:00.000Z' WHERE id = {}", call));
  ASSERT_TRUE(db->FinalizeActiveCall(bg()));
  EXPECT_EQ(callText(db, call, "status"), "ended");
  EXPECT_EQ(callText(db, call, "ended_at"), "2000-01-01T00:00:00.000Z") << "an existing end time is kept";
}

TEST(CallReads, ActiveSummaryDefaultsAndZeroRecord) {
  TempStore db;
  auto zero = db->GetActiveCallSummary(bg());
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->Active);
  // The zero record has index 0, while a real call with no guide position reads -1 below. Check
  // Active before trusting the index.
  EXPECT_EQ(zero->GuideQuestionIndex, 0);

  auto call = db.startCall(db.project("P", R"([{"id":"q","text":"T"}])"));
  db.sql(fmt::format("UPDATE calls SET worker_alive_at = 'w', fast_forward_count = 3 WHERE id = {}", call));
  auto s = db->GetActiveCallSummary(bg());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Active);
  EXPECT_EQ(s->CallID, call);
  EXPECT_EQ(s->ProfileJSON, "{}");
  EXPECT_EQ(s->SpeakerStatus, "unconfirmed");
  EXPECT_EQ(s->FastForwardCount, 3);
  EXPECT_EQ(s->WorkerAliveAt, "w");
  EXPECT_EQ(s->GuideQuestionIndex, -1);
  ASSERT_EQ(s->Questions.size(), 1u);
  EXPECT_EQ(s->Questions[0].ID, "q");
}

TEST(CallReads, EndedListIsNewestFirstCappedAndMarksTrash) {
  TempStore db;
  auto project = db.project();
  auto trashed = db.project("gone");
  // This call gets id 1 and is the oldest. Its audio path is only spaces, which has to count as no
  // audio.
  db.sql(fmt::format("INSERT INTO calls (research_batch_id, status, audio_path, recording_only, core_interview_id) "
                     "VALUES ({}, 'ended', '  ', 1, 'ci')",
                     trashed));
  db.sql(fmt::format("UPDATE research_batches SET deleted_at = 'x' WHERE id = {}", trashed));
  // 105 calls exceed the limit of 100, so the oldest ones, including the trashed call, drop off
  // the first list.
  for (int i = 0; i < 105; i++)
    db.sql(fmt::format("INSERT INTO calls (research_batch_id, status, audio_path) VALUES ({}, 'ended', 'a.ogg')", project));
  // The active call has the highest id and would head the list if active calls were let in.
  db.startCall(project);
  auto list = db->ListEndedCalls(bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_GT(list->front().ID, list->back().ID);
  EXPECT_TRUE(list->front().HasAudio);
  EXPECT_EQ(list->front().SyncState, "unsynced");

  // Leaves just the trashed call, which now fits under the limit. It is still listed, with a mark,
  // rather than hidden.
  db.sql("DELETE FROM calls WHERE id > 1");
  list = db->ListEndedCalls(bg());
  ASSERT_EQ(list->size(), 1u);
  auto& c = list->front();
  EXPECT_TRUE(c.Trashed);
  EXPECT_FALSE(c.HasAudio);
  EXPECT_TRUE(c.RemoteOnly);
}

// An unnamed interview is called by its place in its own project, whatever other
// projects (quick recordings among them) did in between; a rename and the kept
// recorded length come back with every read.
TEST(CallReads, NumbersCallsWithinTheirProjectRenamesAndKeepsRecordedTime) {
  TempStore db;
  auto study = db.project("study");
  auto quick = db.project("Quick recording");
  std::vector<int64_t> ids;
  // The projects alternate, so numbers taken from a shared count would be wrong: study must get 1,
  // 2, 3 and quick 1, 2.
  for (auto p : {study, quick, study, quick, study}) {
    db.sql(fmt::format("INSERT INTO calls (research_batch_id, status) VALUES ({}, 'ended')", p));
    ids.push_back(value(*rawConn(db.path()), "SELECT MAX(id) FROM calls"));
  }
  ASSERT_TRUE(db->SetCallRecordedMs(bg(), ids[4], 91400));
  ASSERT_TRUE(db->RenameCall(bg(), ids[2], "  Ana, finance lead "));

  std::map<int64_t, std::tuple<int64_t, std::string, int64_t>> got;
  auto list = db->ListEndedCalls(bg()).value();
  for (auto& c : list) got[c.ID] = {c.Number, c.Name, c.RecordedMs};
  EXPECT_EQ(got[ids[0]], std::make_tuple(1, std::string(), 0));
  EXPECT_EQ(got[ids[1]], std::make_tuple(1, std::string(), 0));
  // The name is trimmed, and a named call keeps its number, so the one after it is still 3.
  EXPECT_EQ(got[ids[2]], std::make_tuple(2, std::string("Ana, finance lead"), 0));
  EXPECT_EQ(got[ids[3]], std::make_tuple(2, std::string(), 0));
  EXPECT_EQ(got[ids[4]], std::make_tuple(3, std::string(), 91400));
  auto detail = db->GetCall(bg(), ids[4]).value();
  EXPECT_EQ(std::make_pair(detail.Number, detail.RecordedMs), std::make_pair(int64_t{3}, int64_t{91400}));

  // The first case has a real id and a blank name, the second a good name and an unknown id, so
  // each reaches its own error.
  for (auto [id, name, want] : {std::tuple{ids[0], " ", "a name is required"}, {int64_t{999}, "x", "call 999 not found"}}) {
    auto st = db->RenameCall(bg(), id, name);
    EXPECT_EQ(st ? "" : st.error().message(), want);
  }
}

// A pause stays open until the resume closes it; one the call ended in stays open.
TEST(CallPauses, OpenAtTheirOffsetAndCloseOnResume) {
  TempStore db;
  auto id = db.startCall(db.project());
  ASSERT_TRUE(db->BeginCallPause(bg(), id, 66000));
  ASSERT_TRUE(db->EndCallPause(bg(), id));
  ASSERT_TRUE(db->BeginCallPause(bg(), id, 72000));
  // A negative offset is refused and adds no row, which is why the list below still has two
  // pauses.
  EXPECT_FALSE(db->BeginCallPause(bg(), id, -1));
  auto pauses = db->ListCallPauses(bg(), id).value();
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].OffsetMs, 66000);
  EXPECT_FALSE(pauses[0].ResumedAt.empty());
  EXPECT_EQ(pauses[1].OffsetMs, 72000);
  EXPECT_TRUE(pauses[1].ResumedAt.empty());
}

TEST(CallReads, GetCallRerendersStaleTranscriptOfEndedCall) {
  TempStore db;
  // An unknown id is not an error here; the result is a zero record, so callers must check ID.
  EXPECT_EQ(db->GetCall(bg(), 77).value().ID, 0);

  auto call = db.startCall(db.project("Proj"));
  db.batch(call, {"b_1", "fresh", "2099-01-01T00:00:00.000Z", "A"});
  ASSERT_TRUE(db->FinalizeActiveCall(bg()));
  auto finalizedAt = callText(db, call, "transcript_finalized_at");
  db.sql(fmt::format("UPDATE calls SET transcript = 'stale' WHERE id = {}", call));

  auto d = db->GetCall(bg(), call);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_THAT(d->Transcript, ::testing::EndsWith("Speaker: fresh"));
  // GetCall writes the new text back to the row, so this read also changes the database.
  EXPECT_EQ(callText(db, call, "transcript"), d->Transcript);
  // Rendering again keeps the first finalize time.
  EXPECT_EQ(callText(db, call, "transcript_finalized_at"), finalizedAt);
  EXPECT_EQ(d->ResearchBatchName, "Proj");
  EXPECT_TRUE(d->TranscriptFinalized);

  // Without batches the stored text is repaired instead.
  db.sql("DELETE FROM batches");
  // With no batches to render from, the stored text is kept and only its speaker label changes,
  // from "A:" to "Speaker:".
  db.sql(fmt::format("UPDATE calls SET transcript = '[00:01] A: old' WHERE id = {}", call));
  d = db->GetCall(bg(), call);
  EXPECT_EQ(d->Transcript, "[00:01] Speaker: old");
  EXPECT_EQ(callText(db, call, "transcript"), "[00:01] Speaker: old");
}

TEST(CallProfile, ValidatesAndStoresSortedCompactJSON) {
  TempStore db;
  auto id = db.startCall();
  // An array, a number and broken text share one prefix. A bare null has its own message because
  // it is valid JSON but holds no object.
  struct Case {
    const char *input, *wantErr;
  } bad[] = {{"[]", "profile must be valid JSON: "},
             {"42", "profile must be valid JSON: "},
             {"{", "profile must be valid JSON: "},
             {"null", "profile must be a JSON object"}};
  for (auto& c : bad) {
    auto st = db->UpdateCallProfile(bg(), id, c.input);
    ASSERT_FALSE(st) << c.input;
    EXPECT_THAT(st.error().message(), StartsWith(c.wantErr)) << c.input;
  }
  ASSERT_TRUE(db->UpdateCallProfile(bg(), id, R"({ "b": 1, "a": "<x&y>" })"));
  EXPECT_EQ(callText(db, id, "profile_json"), R"({"a":"\u003cx\u0026y\u003e","b":1})");
  // This update stores a time with a space and no fraction, unlike the T, milliseconds and Z that
  // utcTimestamp writes. Comparing the two forms as strings gives wrong orders within a day.
  EXPECT_TRUE(std::regex_match(callText(db, id, "updated_at"), std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)")));
  auto missing = db->UpdateCallProfile(bg(), 999, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "call 999 not found");
}

TEST(CallSettings, LanguageAudioPathAndActiveGuard) {
  TempStore db;
  auto project = db.project();
  auto id = db.startCall(project, "fr");
  EXPECT_EQ(db->GetCallSTTLanguage(bg(), id).value(), "fr");
  // Reading the language of an unknown call falls back to "en", but setting it reports an error.
  EXPECT_EQ(db->GetCallSTTLanguage(bg(), 999).value(), "en");
  ASSERT_TRUE(db->SetCallSTTLanguage(bg(), id, "de"));
  EXPECT_EQ(db->GetCallSTTLanguage(bg(), id).value(), "de");
  // Id 0 gets its own message instead of "not found".
  EXPECT_EQ(db->SetCallSTTLanguage(bg(), 0, "de").error().message(), "call id is required");
  EXPECT_EQ(db->SetCallSTTLanguage(bg(), 999, "de").error().message(), "call 999 not found");

  ASSERT_TRUE(db->SetCallAudioPath(bg(), id, "recordings/call_1.ogg"));
  EXPECT_EQ(callText(db, id, "audio_path"), "recordings/call_1.ogg");

  // The guard fails while the project has a live call and passes once that call is finalized.
  auto guard = db->RejectActiveCalls(bg(), project);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "end the live recording before deleting this research");
  ASSERT_TRUE(db->FinalizeActiveCall(bg()));
  EXPECT_TRUE(db->RejectActiveCalls(bg(), project));
}

TEST(WorkerStaleness, HeartbeatAndStartRules) {
  using namespace std::chrono_literals;
  // The time is fixed and passed in, so cases one second either side of a limit give the same
  // result on each run.
  auto now = *storage::parseUTCTimestamp("2024-05-01T12:00:00.000Z");
  auto ago = [&](auto d) { return storage::utcTimestamp(now - d); };
  // With a heartbeat the limit lies between 59 and 61 seconds. Without one, the start time is used
  // and the limit lies between 29 and 31 seconds. An inactive call is not stale however old its
  // heartbeat. Unreadable text is not stale either, and doesn't fall back to the start time:
  // "garbage" with a start one hour ago gives false. With both values empty there is nothing to
  // measure, so the answer is false.
  struct Case {
    std::string heartbeat, started;
    bool active, want;
  } cases[] = {
      {ago(61s), ago(1h), true, true},  {ago(59s), ago(1h), true, false}, {"", ago(31s), true, true},
      {"", ago(29s), true, false},      {ago(61s), ago(1h), false, false}, {"garbage", ago(1h), true, false},
      {"", "", true, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(storage::workerHeartbeatIsStale(c.heartbeat, c.started, c.active, now), c.want)
        << c.heartbeat << " / " << c.started;
}

}  // namespace
