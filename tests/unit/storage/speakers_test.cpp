/*
 * Runs the store's speaker handling against a real temporary database. SpeakerCall seeds one call
 * with rows written straight into batches, a test then calls store methods on that call, and the
 * outcome is checked through the returned value, through the store's own state query or by reading
 * the columns back. Its roles() and cursor() do that reading for the role tags and the last
 * applied batch. Many statements name no call in a WHERE clause, which works because each
 * SpeakerCall has its own database with a single call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_fixture.hpp"

using namespace storetest;

namespace {

// A call with batches of speakers A (3), B (2), C (1) unless told otherwise.
struct SpeakerCall {
  // Must stay above call: members are initialized in declaration order, and call's initializer
  // uses db.
  TempStore db;
  int64_t call = db.startCall();
  SpeakerCall(std::vector<std::string> speakers = {"A", "A", "A", "B", "B", "C"}) {
    // The index gives each batch its id, its text and its second, so id order and time order
    // agree: by default b_3 reads "B says 3" at 00:00:03. Two digits keep the times sortable as
    // text for up to 60 speakers.
    for (size_t i = 0; i < speakers.size(); i++)
      db.batch(call, {fmt::format("b_{}", i), fmt::format("{} says {}", speakers[i], i),
                      fmt::format("2099-01-01T00:00:{:02}.000Z", i), speakers[i], "unknown", "diarization", 0.5});
  }
  // Maps batch id to "role/source". COALESCE is needed because joining with NULL in SQL yields
  // NULL, which would hide the role of a batch without a source.
  std::map<std::string, std::string> roles() {
    std::map<std::string, std::string> out;
    db.exec([&](storage::sqlite::Conn& c) {
      return c.query("SELECT id, speaker_role || '/' || COALESCE(speaker_source, '') FROM batches",
                     [&](const storage::sqlite::Stmt& s) { out[s.text(0)] = s.text(1); });
    });
    return out;
  }
  // Turns a NULL cursor into the text NULL, so tests compare plain strings and can tell a missing
  // cursor from an empty one.
  std::string cursor() {
    return db.query<std::string>("SELECT COALESCE(last_applied_batch_id, 'NULL') FROM calls WHERE id = ?", call);
  }
};

TEST(ConfirmRespondent, RefusesUnstableOrUnknownSpeakers) {
  SpeakerCall s;
  // None of these ids is in the fixture, so the "required" message, not "not found", shows that
  // they are refused as placeholders.
  for (auto id : {"", "  ", "unknown", "Pending"}) {
    auto r = s.db->ConfirmRespondentSpeaker(bg(), s.call, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "speaker id is required");
  }
  // A well-formed id that no batch has gets the other message, with its quote character escaped.
  auto r = s.db->ConfirmRespondentSpeaker(bg(), s.call, "Z\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(speaker "Z\"" not found in transcript batches)");
  EXPECT_EQ(s.db.query<std::string>("SELECT speaker_status FROM calls"), "unconfirmed");
}

// The other speaker becomes interviewer only when there is no choice. UNKNOWN does not count as a
// speaker, so in the first case B is the single candidate; with B and C both present, neither is
// tagged.
TEST(ConfirmRespondent, TagsRespondentAndTheOnlyOtherSpeaker) {
  struct Case {
    std::vector<std::string> speakers;
    std::map<std::string, std::string> want;
    size_t detectedAfter;  // interviewers leave the detected list
  } cases[] = {
      {{"A", "B", "UNKNOWN"}, {{"b_0", "respondent/user_confirmed"}, {"b_1", "interviewer/user_confirmed"},
                               {"b_2", "unknown/diarization"}}, 1},
      {{"A", "B", "C"}, {{"b_0", "respondent/user_confirmed"}, {"b_1", "unknown/diarization"},
                         {"b_2", "unknown/diarization"}}, 3},
  };
  for (auto& c : cases) {
    SpeakerCall s(c.speakers);
    // The padded id must be trimmed before lookup and storage, since the state below reports "A".
    auto r = s.db->ConfirmRespondentSpeaker(bg(), s.call, " A ");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s.roles(), c.want);
    auto state = s.db->GetSpeakerState(bg(), s.call);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->SpeakerStatus, "confirmed");
    EXPECT_EQ(state->RespondentSpeakerID, "A");
    EXPECT_FALSE(state->ExtractionPaused);
    EXPECT_EQ(state->DetectedSpeakers.size(), c.detectedAfter);
  }
}

// Moving the cursor from b_2 to b_1 makes b_2 count as not yet applied. When a newer batch is
// already waiting, no step back is needed.
TEST(ConfirmRespondent, RewindsCaughtUpWorkerOnFirstConfirmationOnly) {
  struct Case {
    std::vector<std::string> speakers;
    std::string cursorBefore, cursorAfter;
    bool rewound;
  } cases[] = {
      {{"A", "B", "A"}, "b_2", "b_1", true},   // caught up: back by one
      {{"A"}, "b_0", "NULL", true},            // the only batch: no predecessor
      {{"A", "B", "A"}, "b_1", "b_1", false},  // newer batches wait: stays
      {{"A", "B"}, "", "NULL", false},         // no cursor yet
  };
  for (auto& c : cases) {
    SpeakerCall s(c.speakers);
    // An empty cursorBefore leaves the column as the new call has it, which is NULL.
    if (!c.cursorBefore.empty())
      s.db.sql(fmt::format("UPDATE calls SET last_applied_batch_id = '{}'", c.cursorBefore));
    auto r = s.db->ConfirmRespondentSpeaker(bg(), s.call, "A");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->CursorRewound, c.rewound) << c.cursorBefore;
    EXPECT_EQ(s.cursor(), c.cursorAfter) << c.cursorBefore;
    if (c.rewound) {
      EXPECT_EQ(r->RewoundFrom, c.cursorBefore);
      // The result reports "no predecessor" as an empty string where the column holds NULL.
      EXPECT_EQ(r->RewoundTo, c.cursorAfter == "NULL" ? "" : c.cursorAfter);
    }
  }
  SpeakerCall again({"A", "B", "A"});
  ASSERT_TRUE(again.db->ConfirmRespondentSpeaker(bg(), again.call, "A"));
  // Puts the cursor on the newest batch again, so the earlier confirmation is the only thing that
  // can hold back a rewind.
  again.db.sql("UPDATE calls SET last_applied_batch_id = 'b_2'");
  auto second = again.db->ConfirmRespondentSpeaker(bg(), again.call, "B");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->CursorRewound);
  EXPECT_EQ(again.cursor(), "b_2");
  EXPECT_EQ(again.db.query<std::string>("SELECT respondent_speaker_id FROM calls"), "B");
}

TEST(SpeakerLists, DetectedHidesInterviewersEditableShowsRoles) {
  SpeakerCall s({"A", "A", "B", "PENDING", "C"});
  // C is left with no confidence at all, and SQL's AVG over nothing but NULLs is NULL; the
  // editable list must report that as 0.0.
  s.db.sql("UPDATE batches SET speaker_role = 'interviewer', speaker_confidence = NULL WHERE speaker_id = 'C'");
  // A's two batches now hold 1.0 and 0.5, hence the average of 0.75 below.
  s.db.sql("UPDATE batches SET speaker_confidence = 1.0 WHERE id = 'b_0'");
  s.db.sql(fmt::format("INSERT INTO speaker_names (call_id, speaker_label, display_name) VALUES ({}, 'B', 'Bea')", s.call));

  auto detected = s.db->ListDetectedSpeakers(bg(), s.call);
  ASSERT_TRUE(detected);
  // A and B remain: C is hidden as interviewer, PENDING as a placeholder.
  ASSERT_EQ(detected->size(), 2u);
  EXPECT_EQ((*detected)[0].SpeakerID, "A");
  EXPECT_EQ((*detected)[0].BatchCount, 2);
  EXPECT_DOUBLE_EQ((*detected)[0].AvgConfidence, 0.75);
  EXPECT_EQ((*detected)[0].SampleText, "A says 0");
  EXPECT_EQ((*detected)[1].DisplayName, "Bea");

  auto editable = s.db->ListEditableSpeakers(bg(), s.call);
  ASSERT_TRUE(editable);
  // C is back, but PENDING stays out of this list too.
  ASSERT_EQ(editable->size(), 3u);
  EXPECT_EQ((*editable)[2].SpeakerID, "C");
  EXPECT_EQ((*editable)[2].Role, "interviewer");
  EXPECT_DOUBLE_EQ((*editable)[2].AvgConfidence, 0.0);
}

TEST(SpeakerState, PauseReasonsAndMissingCall) {
  SpeakerCall s;
  struct Case {
    const char* status;
    bool paused;
    const char* reason;
  } cases[] = {{"unconfirmed", true, "confirm respondent speaker"},
               {"uncertain", true, "speaker uncertain"},
               {"confirmed", false, ""}};
  for (auto& c : cases) {
    s.db.sql(fmt::format("UPDATE calls SET speaker_status = '{}'", c.status));
    auto st = s.db->GetSpeakerState(bg(), s.call);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ExtractionPaused, c.paused) << c.status;
    EXPECT_EQ(st->ExtractionPauseReason, c.reason) << c.status;
    EXPECT_EQ(st->DetectedSpeakers.size(), 3u);
  }
  // A call that does not exist gives a successful result with an empty status, so success alone
  // does not prove that the call exists.
  auto none = s.db->GetSpeakerState(bg(), 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->SpeakerStatus, "");
}

TEST(SpeakerRoles, ValidatesAndRetagsEvenEndedCalls) {
  SpeakerCall s;
  // A missing call id gets the same message as a blank speaker. " A " against "A" shows that ids
  // are trimmed before they are compared.
  struct Case {
    int64_t call;
    const char *respondent, *interviewer, *want;
  } bad[] = {
      {0, "A", "B", "respondent and interviewer speakers are required"},
      {s.call, " ", "B", "respondent and interviewer speakers are required"},
      {s.call, "A", " A ", "respondent and interviewer must be different speakers"},
      {s.call, "A", "Z", "selected speakers were not found in this session"},
  };
  for (auto& c : bad) {
    auto st = s.db->UpdateCallSpeakerRoles(bg(), c.call, c.respondent, c.interviewer);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }

  // Gives C a stale role, so that b_5 coming back as "unknown" proves that speakers outside the
  // chosen pair are reset.
  s.db.sql("UPDATE batches SET speaker_role = 'respondent' WHERE speaker_id = 'C'");
  ASSERT_TRUE(s.db->FinalizeActiveCall(bg()));
  ASSERT_TRUE(s.db->UpdateCallSpeakerRoles(bg(), s.call, "B", "A"));
  auto roles = s.roles();
  EXPECT_EQ(roles["b_0"], "interviewer/user_confirmed");
  EXPECT_EQ(roles["b_3"], "respondent/user_confirmed");
  EXPECT_EQ(roles["b_5"], "unknown/diarization");
  EXPECT_EQ(s.db.query<std::string>("SELECT speaker_status || ':' || respondent_speaker_id FROM calls"), "confirmed:B");
}

}  // namespace
