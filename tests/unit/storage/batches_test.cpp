/*
 * Checks how transcript lines are stored, listed and turned into text, using a temporary SQLite
 * database for each test that needs one. Lines are written through the store or put in directly
 * with fixed ids and times, then read back through lists, transcript text or plain SQL. Most
 * inserts and lists depend on an active call, so startCall usually comes first. Offsets in the
 * text count from the call's started_at, which some tests set by hand to get exact results. The
 * last tests cover replayed lines and reading beside a writer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_fixture.hpp"

using namespace storetest;
using ::testing::StartsWith;

namespace {

TEST(InsertBatch, StoresNormalisedAttributionOnTheActiveCall) {
  TempStore db;
  auto call = db.startCall();
  struct Case {
    storage::BatchSpeakerMeta meta;
    std::optional<std::string> speaker;
    std::string role, source;
  } cases[] = {
      {{"  pending  ", "", 0, ""}, "UNKNOWN", "unknown", "diarization"},
      {{"", "", 0, ""}, std::nullopt, "unknown", "diarization"},
      {{" A ", "respondent", 0.5, "user_confirmed"}, "A", "respondent", "user_confirmed"},
  };
  // Speaker label, role and source are tidied on the way in. "pending" becomes UNKNOWN, an empty
  // label is stored as null, and a missing role or source gets its default. Values that are
  // already set are only trimmed.
  for (auto& c : cases) {
    // Clears the previous case's row, so the query returns exactly one row of six columns.
    db.sql("DELETE FROM batches");
    ASSERT_TRUE(db->InsertBatchWithSpeaker(bg(), "  hello  ", c.meta));
    auto row = db.exec([&](storage::sqlite::Conn& conn) -> core::Result<std::vector<std::optional<std::string>>> {
      std::vector<std::optional<std::string>> r;
      TRY(conn.query("SELECT speaker_id, speaker_role, speaker_source, text, call_id, speaker_confidence FROM batches",
                     [&](const storage::sqlite::Stmt& s) {
                       // Read as optional text, so a null speaker stays distinct from an empty
                       // one.
                       for (int i = 0; i < 6; i++) r.push_back(s.optText(i));
                     }));
      return r;
    });
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], c.speaker);
    EXPECT_EQ(row[1], c.role);
    EXPECT_EQ(row[2], c.source);
    EXPECT_EQ(row[3], "hello");
    EXPECT_EQ(row[4], std::to_string(call));
    EXPECT_EQ(std::stod(*row[5]), c.meta.SpeakerConfidence);
  }
}

TEST(InsertBatch, BlankTextWritesNothingAndNoActiveCallFails) {
  TempStore db;
  // No call has been started, yet blank text succeeds: it is dropped before the active call is
  // looked for.
  ASSERT_TRUE(db->InsertBatchWithSpeaker(bg(), " \n\t", {}));
  auto st = db->InsertBatchWithSpeaker(bg(), "hello", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), storage::ErrNoActiveCallForBatch()));
  EXPECT_EQ(st.error().message(), "cannot insert transcript batch without active call");
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM batches"), 0);
}

TEST(ListBatches, LimitsNewestFirstAndReturnsOldestFirst) {
  TempStore db;
  auto call = db.startCall();
  for (int i = 0; i < 250; i++)
    db.batch(call, {fmt::format("b_{:016x}", i), fmt::format("line {}", i),
                    fmt::format("2024-05-01T10:{:02}:{:02}.000Z", i / 60, i % 60)});
  // Later than every line above, so it would end each list if trigger batches were counted.
  db.batch(call, {"b_trigger", "", "2024-05-01T11:00:00.000Z", "", "unknown", "manual_answer"});
  // Limits of 0, -5 and 500 all give 80: a limit out of range is replaced by the default, not cut
  // to the nearest bound. 200 is still accepted.
  for (auto [limit, want] : {std::pair{0, 80}, {-5, 80}, {500, 80}, {200, 200}, {1, 1}}) {
    auto list = db->ListTranscriptBatches(bg(), limit);
    ASSERT_TRUE(list);
    ASSERT_EQ(static_cast<int>(list->size()), want) << limit;
    EXPECT_EQ(list->back().Text, "line 249") << "trigger batches are left out";
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.CreatedAt < b.CreatedAt; }));
  }
  auto forCall = db->ListTranscriptBatchesForCall(bg(), call, 3);
  ASSERT_TRUE(forCall);
  EXPECT_EQ(forCall->front().Text, "line 247");
}

TEST(ListBatches, SameMillisecondOrdersByIdAndJoinsDisplayNames) {
  TempStore db;
  auto call = db.startCall();
  // Stored before b_1 with the same time, so insertion order can't explain the order checked
  // below; the id decides.
  db.batch(call, {"b_2", "second", "2024-05-01T10:00:00.000Z", "A"});
  db.batch(call, {"b_1", "first", "2024-05-01T10:00:00.000Z", "B"});
  // Only label A gets a name. The line from B must still be listed, with an empty display name.
  db.sql(fmt::format("INSERT INTO speaker_names (call_id, speaker_label, display_name) VALUES ({}, 'A', 'Alice')", call));
  auto list = db->ListTranscriptBatches(bg(), 80);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "b_1");
  EXPECT_EQ((*list)[1].SpeakerDisplayName, "Alice");
  EXPECT_EQ((*list)[0].SpeakerDisplayName, "");
}

TEST(ListBatches, EmptyWithoutActiveCall) {
  TempStore db;
  auto list = db->ListTranscriptBatches(bg(), 80);
  // Listing without an active call gives an empty list, where inserting a line fails.
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(TranscriptText, OffsetsAndLabels) {
  using namespace std::chrono;
  auto start = *storage::parseUTCTimestamp("2024-05-01T10:00:00.000Z");
  // Minutes run past the hour and parts of a second are cut: 11:15:03.900 is 75 minutes and 3.9
  // seconds after 10:00, so 75:03. A time before the start or one that can't be read gives 00:00.
  for (auto [created, want] : {std::pair{"2024-05-01T11:15:03.900Z", "75:03"},
                                {"2024-05-01T09:59:58.000Z", "00:00"},
                                {"not a time", "00:00"},
                                {"2024-05-01T10:00:59.999Z", "00:59"}})
    EXPECT_EQ(storage::formatTranscriptOffset(start, created), want) << created;
}

TEST(TranscriptText, RendersOneLinePerBatchWithConfirmedRespondent) {
  TempStore db;
  auto call = db.startCall();
  db.sql(fmt::format("UPDATE calls SET started_at = '2024-05-01T10:00:00.000Z' WHERE id = {}", call));
  db.batch(call, {"b_1", "hi", "2024-05-01T10:00:05.000Z", "A"});
  db.batch(call, {"b_2", "hello", "2024-05-01T10:01:10.000Z", "B"});
  db.batch(call, {"b_3", "who", "2024-05-01T10:02:00.000Z", "UNKNOWN"});
  db.batch(call, {"b_4", "", "2024-05-01T10:02:30.000Z", "", "unknown", "manual_answer"});
  auto text = db->MaterializeCallTranscript(bg(), call);
  ASSERT_TRUE(text);
  // With no respondent confirmed every label prints as Speaker. The trigger batch is left out, and
  // no newline follows the last line.
  EXPECT_EQ(*text, "[00:05] Speaker: hi\n[01:10] Speaker: hello\n[02:00] Speaker: who");

  db.sql(fmt::format("UPDATE calls SET respondent_speaker_id = 'A' WHERE id = {}", call));
  text = db->MaterializeCallTranscript(bg(), call);
  // Once A is the respondent, every other label counts as the interviewer, UNKNOWN included.
  EXPECT_EQ(*text, "[00:05] Respondent: hi\n[01:10] Interviewer: hello\n[02:00] Interviewer: who");
}

TEST(TranscriptLines, CarryTheirPlaceInTheRecordingIntoListsAndText) {
  TempStore db;
  auto call = db.startCall();
  db.sql(fmt::format("UPDATE calls SET started_at = '2024-05-01T10:00:00.000Z' WHERE id = {}", call));
  // A line stored before positions were kept counts from the call's start.
  db.batch(call, {"b_0", "older", "2024-05-01T10:00:07.500Z", "A"});
  // The place is given in milliseconds and wins over the clock: 3,723,400 ms is 62 minutes and 3.4
  // seconds, printed below as 62:03.
  auto id = db->InsertTranscriptLine(bg(), "  resumed later  ", storage::batchSpeakerMetaFromEvent("B"), 3723400);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(*id, testing::MatchesRegex("b_[0-9a-f]{16}"));
  EXPECT_EQ(*db->InsertTranscriptLine(bg(), " ", {}, 5), "") << "blank text stores nothing";

  auto lines = db->CallTranscriptLines(bg(), call);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].BatchID, "b_0");
  // No place was stored for this line, so it is worked out as 10:00:07.500 less the call's start
  // at 10:00:00.
  EXPECT_EQ((*lines)[0].OffsetMs, 7500);
  EXPECT_EQ((*lines)[1].BatchID, *id);
  EXPECT_EQ((*lines)[1].Text, "resumed later");
  EXPECT_EQ((*lines)[1].SpeakerID, "B");
  EXPECT_EQ((*lines)[1].OffsetMs, 3723400);
  EXPECT_EQ(*db->MaterializeCallTranscript(bg(), call), "[00:07] Speaker: older\n[62:03] Speaker: resumed later");
  // An unknown call has no lines and is no error here, whereas MaterializeCallTranscript fails for
  // the same id.
  EXPECT_TRUE(db->CallTranscriptLines(bg(), 999)->empty());

  db.sql("DELETE FROM batches");
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM transcript_line_offsets"), 0) << "a line's place goes with the line";
}

TEST(TranscriptText, ThreeHundredBatchesAndErrors) {
  TempStore db;
  auto call = db.startCall();
  // More than the 200 lines a list will return, to show that the transcript text has no such cut.
  for (int i = 0; i < 300; i++)
    db.batch(call, {fmt::format("b_{:016x}", i), "x", fmt::format("2099-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60)});
  auto text = db->MaterializeCallTranscript(bg(), call);
  ASSERT_TRUE(text);
  // Newlines only join the lines, so 300 lines hold 299 of them.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 299);

  auto missing = db->MaterializeCallTranscript(bg(), 999);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("read call 999 for transcript: "));
  // An unreadable start time fails the whole text. An unreadable line time, by contrast, only
  // falls back to 00:00 in formatTranscriptOffset.
  db.sql(fmt::format("UPDATE calls SET started_at = 'yesterday' WHERE id = {}", call));
  auto bad = db->MaterializeCallTranscript(bg(), call);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parse call started_at \"yesterday\": "));
}

TEST(TranscriptText, RepairsRawLabels) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"[00:01] A: hi\n[00:02] B: yo", "[00:01] Speaker: hi\n[00:02] Speaker: yo"},
      {"[00:01] Respondent: hi\n[00:02] B: yo", "[00:01] Respondent: hi\n[00:02] Interviewer: yo"},
      {"[00:01] Speaker: hi\nfree text\n[00:03] Observer: x", "[00:01] Speaker: hi\nfree text\n[00:03] Observer: x"},
      {"   ", "   "},
      {"[00:01] A:no space\n[0:01] B: short", "[00:01] A:no space\n[0:01] B: short"},
  };
  // Raw labels such as A and B become Speaker, or Interviewer if the text already names a
  // Respondent. Other words, free text and blank input stay as they are, and so do lines that miss
  // the exact form, such as one with no space after the colon or a single digit for the minutes.
  for (auto& c : cases) EXPECT_EQ(storage::sanitizeStoredTranscriptLabels(c.in), c.want) << c.in;
}

}  // namespace

namespace {

TEST(PendingTranscriptLine, StoredIntoItsCallOnceUnderItsOwnIdAndTime) {
  TempStore db;
  auto call = db.startCall();
  db.sql("UPDATE calls SET status = 'ended'");  // a late line still belongs to its call
  storage::PendingTranscriptLine line{"b_00000000000000aa", call, "  late line  ", {"A", "", 1.0, ""}, 4200,
                                      "2024-05-01T12:00:03.000Z"};
  // The result tells whether a row was added. Storing the same id again succeeds but returns false
  // and leaves one row.
  for (bool wantStored : {true, false}) {  // the second time is a replay of a line already stored
    auto stored = db->StorePendingTranscriptLine(bg(), line);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, wantStored);
  }
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM batches"), 1);
  // The line keeps its own id and creation time instead of getting new ones; only its text is
  // trimmed.
  EXPECT_EQ(db.query<std::string>("SELECT text || '|' || created_at || '|' || call_id || '|' || speaker_id FROM batches "
                                  "WHERE id = 'b_00000000000000aa'"),
            fmt::format("late line|2024-05-01T12:00:03.000Z|{}|A", call));
  EXPECT_EQ(db.query("SELECT offset_ms FROM transcript_line_offsets WHERE batch_id = 'b_00000000000000aa'"), 4200);
}

TEST(ReadOnlyStore, ReadsPastAWritersLockAndNeverWrites) {
  TempStore db;
  auto call = db.startCall();
  ASSERT_TRUE(db->InsertTranscriptLine(bg(), "committed before", {}, 0));
  // With no busy timeout, a read that had to wait for the writer would fail at once and not merely
  // run slowly.
  auto reader = storage::OpenReadOnlySQLite(db.path(), {.busyTimeoutMs = 0});
  ASSERT_TRUE(reader) << reader.error().message();
  auto worker = rawConn(db.path());
  // BEGIN IMMEDIATE takes the write lock straight away, and the insert stays uncommitted while the
  // reader works.
  execOK(*worker, "BEGIN IMMEDIATE; INSERT INTO batches (id, text, call_id) VALUES ('b_w', 'uncommitted', 1);");

  auto lines = (*reader)->CallTranscriptLines(bg(), call);
  ASSERT_TRUE(lines) << lines.error().message();
  // The reader sees only what was committed, so the worker's open row is not there.
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front().Text, "committed before");
  execOK(*worker, "ROLLBACK");

  // The worker has rolled back by now, so the refusal comes from the reader being read-only and
  // not from a lock.
  auto write = (*reader)->InsertTranscriptLine(bg(), "not through a reader", {}, 0);
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message(), ::testing::HasSubstr("readonly"));
  // Opening a missing database read-only must fail, not create an empty one.
  EXPECT_FALSE(storage::OpenReadOnlySQLite(db.dir().file("missing.sqlite")));
}

}  // namespace
