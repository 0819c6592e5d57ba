// Search across interviews over a real database: what typed text becomes, which
// lines it finds (word forms, phrases, the word being typed, hostile input), what a
// hit carries, and the indexing of lines a database stored before it had an index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "store_fixture.hpp"

using namespace storetest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

TEST(SearchExpression, QuotesEveryTermAndMakesTheLastWordAPrefix) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"pay", "\"pay\"*"},
      {"  monthly   pay ", "\"monthly\" \"pay\"*"},
      {"\"paying monthly\"", "\"paying monthly\""},
      {"card \"paying monthly\" fee", "\"card\" \"paying monthly\" \"fee\"*"},
      {"\"paying monthly", "\"paying\" \"monthly\"*"},  // an unclosed quote is dropped
      {"pay\"", "\"pay\"*"},
      {"NEAR(pay month)", "\"NEAR(pay\" \"month)\"*"},
      {"text:pay -fee pay*", "\"text:pay\" \"-fee\" \"pay*\"*"},
      {"OR AND NOT", "\"OR\" \"AND\" \"NOT\"*"},
      {"café", "\"café\"*"},
      {"* - : \"\" ( ^", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::transcriptSearchExpression(c.typed), c.want) << c.typed;
}

// Two interviews of a live project, one of a deleted project.
struct Interviews {
  TempStore db;
  int64_t project = db.project("Payments");
  int64_t anna = 0, ben = 0;

  Interviews() {
    anna = db.startCall(project);
    db.sql("UPDATE calls SET name = 'Anna', started_at = '2026-03-01T10:00:00.000Z', respondent_speaker_id = 'A'");
    db.batch(anna, {"b_1", "I pay for my subscriptions monthly", "2026-03-01T10:01:05.000Z", "A"});
    db.batch(anna, {"b_2", "How often do you check the payment page?", "2026-03-01T10:00:05.500Z", "B",
                    "interviewer"});
    db.batch(anna, {"b_3", "The checkout was confusing: NEAR the end", "2026-03-01T10:02:00.000Z", "A"});
    db.batch(anna, {"b_m", "paying answer", "2026-03-01T10:03:00.000Z", "", "unknown", "manual_answer"});
    db.sql("INSERT INTO transcript_line_offsets (batch_id, call_id, offset_ms) VALUES ('b_1', 1, 61000)");
    db.sql("INSERT INTO speaker_names (call_id, speaker_label, display_name) VALUES (1, 'B', 'Maria')");
    EXPECT_TRUE(db->FinalizeActiveCall(bg()));

    auto gone = db.project("Old study");
    ben = db.startCall(gone);
    db.batch(ben, {"b_9", "pay later please", "2026-03-02T10:00:00.000Z", "A"});
    db.sql("UPDATE research_batches SET deleted_at = '2026-03-03T00:00:00.000Z' WHERE name = 'Old study'");
  }

  std::vector<std::string> ids(const std::string& query) {
    auto hits = db->SearchTranscripts(bg(), query, 20);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    std::vector<std::string> out;
    for (auto& h : hits.value_or(std::vector<storage::TranscriptSearchHit>{})) out.push_back(h.BatchID);
    return out;
  }
};

TEST(TranscriptSearch, FindsWordFormsPhrasesAndTheWordBeingTyped) {
  Interviews t;
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"subscription", {"b_1"}},   // another form of the word
      {"checking pages", {"b_2"}},  // forms of two words, in any order
      {"pays", {"b_1"}},
      {"paym", {"b_2"}},            // the word being typed: a prefix of payment
      {"pay monthly", {"b_1"}},
      {R"("subscriptions monthly")", {"b_1"}},
      {R"("monthly subscriptions")", {}},
      {"checkout confu", {"b_3"}},
      {"answer", {}},  // a manual answer is not a line
      {"later", {}},   // nor is a line of a deleted project
  };
  for (const auto& c : cases) EXPECT_THAT(t.ids(c.query), UnorderedElementsAreArray(c.want)) << c.query;
}

TEST(TranscriptSearch, HostileInputFindsOrIsEmptyButNeverFails) {
  Interviews t;
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"\"", {}},
      {"*", {}},
      {"-", {}},
      {":", {}},
      {"NEAR", {"b_3"}},
      {"near(checkout end)", {}},  // a phrase "near checkout", not an operator
      {"confusing:", {"b_3"}},
      {"text:confusing", {}},
      {"-subscriptions", {"b_1"}},
      {"pay*", {"b_1"}},
      {"\"pay", {"b_1"}},
      {"OR", {}},
      {"pay AND", {}},
      {"NOT pay", {}},
      {"(pay", {"b_1"}},
      {"{a b} ^c", {}},
      {"'; DROP TABLE batches; --", {}},
      {"\"\"\"", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(t.ids(c.query), UnorderedElementsAreArray(c.want)) << c.query;
  EXPECT_EQ(t.db.query("SELECT COUNT(*) FROM batches"), 5);
}

TEST(TranscriptSearch, HitsCarryTheirInterviewMomentSpeakerAndMarkedSnippet) {
  Interviews t;
  auto hits = t.db->SearchTranscripts(bg(), "monthly", 20).value();
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0];
  EXPECT_EQ(h.CallID, t.anna);
  EXPECT_EQ(h.CallName, "Anna");
  EXPECT_EQ(h.ProjectID, t.project);
  EXPECT_EQ(h.ProjectName, "Payments");
  EXPECT_EQ(h.OffsetMs, 61000);
  EXPECT_EQ(h.Speaker, "Respondent");
  EXPECT_EQ(h.StartedAt, "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(h.Snippet, "I pay for my subscriptions \x02monthly\x03");

  // A line stored without its place counts from the call's start; a named speaker shows by name.
  auto page = t.db->SearchTranscripts(bg(), "page", 20).value();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].OffsetMs, 5500);
  EXPECT_EQ(page[0].Speaker, "Maria");

  EXPECT_EQ(t.db->SearchTranscripts(bg(), "the", 1).value().size(), 1u);
}

// A file written before the index existed: the shared tables only, with lines.
std::string olderDatabase(const testsupport::TempDir& dir) {
  auto path = dir.file("older.sqlite");
  auto c = rawConn(path);
  execOK(*c, std::string(storage::schemaScript()));
  execOK(*c, R"(
    INSERT INTO research_batches (name) VALUES ('Payments');
    INSERT INTO calls (research_batch_id, name, status, started_at) VALUES (1, 'Anna', 'ended', '2026-03-01T10:00:00.000Z');
    INSERT INTO batches (id, text, call_id) VALUES ('b_1', 'we pay monthly', 1), ('b_2', 'pay per page', 1),
                                                   ('b_3', 'checkout', 1), ('b_4', 'more pay', 1);)");
  return path;
}

TEST(TranscriptSearch, IndexesLinesStoredBeforeTheIndexExistedOnce) {
  testsupport::TempDir dir;
  auto store = storage::OpenSQLite(olderDatabase(dir)).value();
  auto search = [&](const char* q) {
    auto hits = store->SearchTranscripts(bg(), q, 20).value();
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h.BatchID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(search("pay").empty());

  // A line written while the older ones are being indexed is found at once and only once.
  ASSERT_FALSE(store->IndexUnsearchedLines(bg(), 2).value());
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2"}));
  ASSERT_TRUE(store->withConn(bg(), [](storage::sqlite::Conn& c) {
    return c.exec("INSERT INTO batches (id, text, call_id) VALUES ('b_5', 'pay again', 1)");
  }));
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2", "b_5"}));

  int passes = 0;
  while (!store->IndexUnsearchedLines(bg(), 2).value()) ASSERT_LT(++passes, 5);
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2", "b_4", "b_5"}));
  EXPECT_TRUE(store->IndexUnsearchedLines(bg(), 2).value()) << "done stays done";

  // Deleted and edited lines leave the index with them.
  ASSERT_TRUE(store->withConn(bg(), [](storage::sqlite::Conn& c) -> core::Status {
    TRY(c.exec("DELETE FROM batches WHERE id = 'b_1'"));
    TRY(c.exec("UPDATE batches SET text = 'free trial' WHERE id = 'b_2'"));
    return core::ok();
  }));
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_4", "b_5"}));
  EXPECT_EQ(search("trial"), (std::vector<std::string>{"b_2"}));
}

}  // namespace
