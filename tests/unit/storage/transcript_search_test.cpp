// Search across interviews over a real database: what typed text becomes, which
// lines it finds (word forms, phrases, the word being typed, symbols and emoji,
// hostile input), what a hit carries, notes, the time budget, and the indexing of
// lines a database stored before it had an index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/search_connection.hpp"
#include "storage/transcript_search.hpp"
#include "store_fixture.hpp"

using namespace storetest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Appends whole words, so the result can run past bytes by part of a word; "pay " at 65536 gives
// exactly 16384 copies. The word must not be empty, or the size would never grow.
std::string repeated(std::string_view word, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(word);
  return out;
}

// In an FTS5 query a double-quoted string is plain text, so operators, column filters and stars
// inside it lose their meaning. A star after the closing quote asks for a prefix match. Only the
// last thing typed gets one, as it may be unfinished; a phrase whose quote was closed is complete
// and gets none.
TEST(SearchExpression, QuotesEveryTermAndMakesTheLastOneAPrefix) {
  // The star follows typing order across both outputs: in "salt & pepper" it goes to pepper, and
  // "&" stays without one. The string built with length 8 keeps its NUL, at which a bare literal
  // would end.
  struct Case {
    std::string typed, words, symbols;
  } cases[] = {
      {"pay", "\"pay\"*", ""},
      {"  monthly   pay ", "\"monthly\" \"pay\"*", ""},
      {"\"paying monthly\"", "\"paying monthly\"", ""},
      {"card \"paying monthly\" fee", "\"card\" \"paying monthly\" \"fee\"*", ""},
      {"\"paying monthly", "\"paying\" \"monthly\"*", ""},  // an unclosed quote is dropped
      {"pay\"", "\"pay\"*", ""},
      {"NEAR(pay month)", "\"NEAR(pay\" \"month)\"*", ""},
      {"text:pay -fee pay*", "\"text:pay\" \"-fee\" \"pay*\"*", ""},
      {"OR AND NOT", "\"OR\" \"AND\" \"NOT\"*", ""},
      {"café", "\"café\"*", ""},
      // Terms of symbols alone go to the symbol index.
      {"salt & pepper", "\"salt\" \"pepper\"*", "\"&\""},
      {"-->", "", "\"-->\"*"},
      {"\xF0\x9F\x91\x8D", "", "\"\xF0\x9F\x91\x8D\"*"},
      {"* - : \"\" ( ^", "", "\"*\" \"-\" \":\" \"(\" \"^\"*"},
      // Control characters (a NUL too) separate words; they never reach the query.
      {std::string("pay\0ment", 8), "\"pay\" \"ment\"*", ""},
      {"\"pay\x01ment plan\"", "\"pay ment plan\"", ""},
      {"\x7f\x1b", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto e = storage::transcriptSearchExpression(c.typed);
    EXPECT_EQ(e.words, c.words) << c.typed;
    EXPECT_EQ(e.symbols, c.symbols) << c.typed;
  }
}

// The limit is 16 tokens, counted inside terms as well as across them. Repeats are compared
// without regard to case, and the first spelling is kept.
TEST(SearchExpression, RepeatsCountOnceAndTheTokensLookedUpAreBounded) {
  std::string manyWords, longPhrase = "\"", wantWords, wantPhrase = "\"";
  for (int i = 0; i < 4000; ++i) manyWords += fmt::format("w{} ", i);
  // No star after w15: the word being typed was w3999, which the limit cut off.
  for (int i = 0; i < 16; ++i) wantWords += fmt::format("{}\"w{}\"", i ? " " : "", i);
  // The hyphens make this one typed phrase of 40 tokens, so it must be cut within the phrase,
  // after t15, and still be closed with a quote.
  for (int i = 0; i < 40; ++i) longPhrase += fmt::format("t{}-", i);
  for (int i = 0; i < 16; ++i) wantPhrase += fmt::format("{}t{}", i ? "-" : "", i);
  // In "Pay pay PAY card pay" the last word typed repeats the first, so card is not treated as
  // unfinished. The letters a to o use 15 tokens, which leaves room for only the p of the phrase
  // "p q".
  struct Case {
    std::string typed, words, symbols;
  } cases[] = {
      {repeated("pay ", 65536), "\"pay\"*", ""},
      {"Pay pay PAY card pay", "\"Pay\" \"card\"", ""},
      {repeated("& ", 65536), "", "\"&\"*"},
      {manyWords, wantWords, ""},
      {longPhrase + "\"", wantPhrase + "\"", ""},
      {"a b c d e f g h i j k l m n o \"p q\"", "\"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"h\" \"i\" \"j\" \"k\" \"l\" "
                                                 "\"m\" \"n\" \"o\" \"p\"", ""},
  };
  for (const auto& c : cases) {
    auto e = storage::transcriptSearchExpression(c.typed);
    // Shortens the failure text, as some of these inputs are 64 KB long.
    EXPECT_EQ(e.words, c.words) << c.typed.substr(0, 40);
    EXPECT_EQ(e.symbols, c.symbols) << c.typed.substr(0, 40);
  }
}

// Two interviews of a live project, one of a deleted project.
struct Interviews {
  TempStore db;
  int64_t project = db.project("Payments");
  int64_t anna = 0, ben = 0;

  Interviews() {
    anna = db.startCall(project);
    // No WHERE is needed yet, because Anna's is the only call at this point. The fixed start time
    // is what line offsets are worked out from, and naming A as respondent decides how A's lines
    // are labelled.
    db.sql("UPDATE calls SET name = 'Anna', started_at = '2026-03-01T10:00:00.000Z', respondent_speaker_id = 'A'");
    db.batch(anna, {"b_1", "I pay for my subscriptions monthly", "2026-03-01T10:01:05.000Z", "A"});
    db.batch(anna, {"b_2", "How often do you check the payment page?", "2026-03-01T10:00:05.500Z", "B",
                    "interviewer"});
    db.batch(anna, {"b_3", "The checkout was confusing: NEAR the end", "2026-03-01T10:02:00.000Z", "A"});
    // The empty speaker is stored as NULL by batch(). The text would match "answer", so only the
    // manual_answer source can keep it out of the results.
    db.batch(anna, {"b_m", "paying answer", "2026-03-01T10:03:00.000Z", "", "unknown", "manual_answer"});
    // The stored offset of 61000 ms differs on purpose from the 65000 ms that b_1's own time would
    // give, so a test can tell which one was used. Call 1 is Anna's, the first row of a fresh
    // database.
    db.sql("INSERT INTO transcript_line_offsets (batch_id, call_id, offset_ms) VALUES ('b_1', 1, 61000)");
    db.sql("INSERT INTO speaker_names (call_id, speaker_label, display_name) VALUES (1, 'B', 'Maria')");
    EXPECT_TRUE(db->FinalizeActiveCall(bg()));

    auto gone = db.project("Old study");
    ben = db.startCall(gone);
    db.batch(ben, {"b_9", "pay later please", "2026-03-02T10:00:00.000Z", "A"});
    // Deletion only sets a date here. The call and its line b_9 stay in their tables, so the
    // search itself has to leave them out.
    db.sql("UPDATE research_batches SET deleted_at = '2026-03-03T00:00:00.000Z' WHERE name = 'Old study'");
  }

  // Members are initialized before the constructor body runs, so this connection opens ahead of
  // the rows above and has to see what the store's connection commits later. It also needs db to
  // be declared first.
  storage::SearchConnection search{db.path()};

  // Keeps the order the search returned, so tests that want several ids compare without order. A
  // failed search is reported with its query and then counts as no hits, which lets the remaining
  // cases run.
  std::vector<std::string> ids(const std::string& query) {
    auto hits = search.search(bg(), query, 20);
    EXPECT_TRUE(hits) << query << ": " << hits.error().message();
    std::vector<std::string> out;
    for (auto& h : hits.value_or(std::vector<storage::TranscriptSearchHit>{})) out.push_back(h.BatchID);
    return out;
  }
};

TEST(TranscriptSearch, FindsWordFormsPhrasesAndTheWordBeingTyped) {
  Interviews t;
  // The wanted ids are the full result, so an extra hit fails too: "pays" must not bring up b_2,
  // although its "payment" starts with "pay", while "paym" must find it. The quoted pair shows
  // that a phrase matches in the typed order only.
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
  // Operator words are looked up as words: NEAR finds b_3, which contains it, while "pay AND"
  // finds nothing because no searchable line has "and". A leading minus does not exclude, so
  // "-subscriptions" still finds b_1. The NUL splits "subscript" from "ions", and every term has
  // to match, so that case is empty; bytes that are not valid UTF-8 are dropped and "pay" still
  // matches.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"\"", {}},
      {"*", {}},
      {"-", {}},
      {":", {"b_3"}},  // the line holds one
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
      // Text the index cannot take finds what it can.
      {std::string("subscript\0ions", 15), {}},
      {std::string("monthly\0", 8), {"b_1"}},
      {"pay\xff\xfe", {"b_1"}},
      {"\xed\xa0\x80 monthly", {"b_1"}},
      {"\xc3", {}},
      {"\x1b[31mpay", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(t.ids(c.query), UnorderedElementsAreArray(c.want)) << c.query;
  // Four lines of Anna's and one of the deleted project: the typed DROP TABLE was only ever search
  // text.
  EXPECT_EQ(t.db.query("SELECT COUNT(*) FROM batches"), 5);
}

TEST(TranscriptSearch, HitsCarryTheirInterviewMomentSpeakerAndMarkedSnippet) {
  Interviews t;
  auto hits = t.search.search(bg(), "monthly", 20).value();
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0];
  EXPECT_EQ(h.CallID, t.anna);
  EXPECT_EQ(h.CallName, "Anna");
  EXPECT_EQ(h.ProjectID, t.project);
  EXPECT_EQ(h.ProjectName, "Payments");
  EXPECT_EQ(h.OffsetMs, 61000);
  // A is the call's respondent and has no display name, so the role is shown.
  EXPECT_EQ(h.Speaker, "Respondent");
  EXPECT_EQ(h.StartedAt, "2026-03-01T10:00:00.000Z");
  // The bytes 2 and 3 enclose the match. In C++ a hex escape takes in all hex digits that follow,
  // so an expected word beginning with a digit or a to f would need a split literal after \x02.
  EXPECT_EQ(h.Snippet, "I pay for my subscriptions \x02monthly\x03");

  // A line stored without its place counts from the call's start; a named speaker shows by name.
  auto page = t.search.search(bg(), "page", 20).value();
  ASSERT_EQ(page.size(), 1u);
  // The line's time 10:00:05.500 less the call's start 10:00:00.000.
  EXPECT_EQ(page[0].OffsetMs, 5500);
  EXPECT_EQ(page[0].Speaker, "Maria");

  // Both b_2 and b_3 contain "the", so a single hit shows that the limit is applied.
  EXPECT_EQ(t.search.search(bg(), "the", 1).value().size(), 1u);
}

// Hits from three sources share one id field: a line has its batch id, a mark "mark-" and its id,
// and a call's notes "notes-" and the call id.
TEST(TranscriptSearch, FindsSymbolsAndEmojiThatWordsLeaveOutInLinesMarksAndNotes) {
  TempStore db;
  auto call = db.startCall(db.project("Payments"));
  db.batch(call, {"b_amp", "Salt & pepper, then checkout", "2026-03-01T10:00:01.000Z", "A"});
  db.batch(call, {"b_arrow", "the menu --> settings --> billing", "2026-03-01T10:00:02.000Z", "A"});
  db.batch(call, {"b_thumb", "loved it \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD really", "2026-03-01T10:00:03.000Z", "A"});
  db.batch(call, {"b_heart", "\xE2\x9D\xA4\xEF\xB8\x8F the new checkout", "2026-03-01T10:00:04.000Z", "A"});
  db.batch(call, {"b_rd", "R&D pays for it", "2026-03-01T10:00:05.000Z", "A"});
  // A mark's note and the call's notes are searched for symbols as well.
  auto mark = fmt::format("mark-{}", db->AddCallMark(bg(), call, 5000, "fees --> later").value().ID);
  auto notes = fmt::format("notes-{}", call);
  ASSERT_TRUE(db->SaveCallNotes(bg(), call, "renewals & refunds \xF0\x9F\x91\x8D"));
  storage::SearchConnection search(db.path());
  // Words and symbols must match in the same text: "salt &" leaves out b_rd, which has only the
  // symbol. The thumb is stored once with a skin tone and once without, so the bare one finds both
  // and the toned one only b_thumb. "R&D" contains letters and is therefore looked up as words.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"&", {"b_amp", "b_rd", notes}},
      {"salt &", {"b_amp"}},
      {"& checkout", {"b_amp"}},
      {"& refunds", {notes}},
      {"-->", {"b_arrow", mark}},
      {"--> billing", {"b_arrow"}},
      {"later -->", {mark}},
      {"\xF0\x9F\x91\x8D", {"b_thumb", notes}},                   // the thumb without its skin tone
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {"b_thumb"}},          // and with it
      {"\xE2\x9D\xA4", {"b_heart"}},                              // a heart typed without the emoji selector
      {"\xE2\x9D\xA4\xEF\xB8\x8F checkout", {"b_heart"}},
      {"R&D", {"b_rd"}},
      {"$", {}},
  };
  for (const auto& c : cases) {
    auto hits = search.search(bg(), c.query, 20);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().message();
    std::vector<std::string> got;
    for (auto& h : *hits) got.push_back(h.BatchID);
    EXPECT_THAT(got, UnorderedElementsAreArray(c.want)) << c.query;
  }
  // Taking the first hit relies on the line coming ahead of the mark, which matches as well. Each
  // occurrence in the snippet is marked, not just the first.
  EXPECT_EQ(search.search(bg(), "-->", 20).value().at(0).Snippet,
            "the menu \x02-->\x03 settings \x02-->\x03 billing");
}

TEST(TranscriptSearch, FindsTheNotesTypedDuringACall) {
  Interviews t;
  ASSERT_TRUE(t.db->SaveCallNotes(bg(), t.anna, "She keeps a spreadsheet of renewals"));
  auto hits = t.search.search(bg(), "spreadsheets", 20).value();
  ASSERT_EQ(hits.size(), 1u);
  // Notes have no row in batches, so this id is made from the call id.
  EXPECT_EQ(hits[0].BatchID, fmt::format("notes-{}", t.anna));
  EXPECT_EQ(hits[0].CallID, t.anna);
  EXPECT_EQ(hits[0].CallName, "Anna");
  EXPECT_EQ(hits[0].Speaker, "Notes");
  EXPECT_EQ(hits[0].Snippet, "She keeps a \x02spreadsheet\x03 of renewals");

  ASSERT_TRUE(t.db->SaveCallNotes(bg(), t.anna, "Renewals by email"));
  EXPECT_TRUE(t.ids("spreadsheet").empty()) << "saved notes replace the earlier text";
  EXPECT_EQ(t.ids("renewal"), std::vector<std::string>{fmt::format("notes-{}", t.anna)});
  ASSERT_TRUE(t.db->SaveCallNotes(bg(), t.ben, "pay later, she said"));
  // Saving notes for another call must leave Anna's indexed.
  EXPECT_EQ(t.ids("renewal"), std::vector<std::string>{fmt::format("notes-{}", t.anna)});
  EXPECT_TRUE(t.ids("said").empty()) << "notes of a deleted project stay out";
}

// The time budget stops a search that runs past it through the progress handler,
// with words a user can act on; the connection serves the next search.
TEST(TranscriptSearch, ASearchPastItsBudgetIsStoppedWithAPlainMessage) {
  TempStore db;
  auto call = db.startCall(db.project("Payments"));
  // Counts x from 1 to 5000 and writes one matching line for each. SQLite calls a progress handler
  // only after a number of steps, so the search needs enough work for it to run.
  db.sql(fmt::format(R"(WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000)
                        INSERT INTO batches (id, text, call_id) SELECT 'b_' || x, 'we pay ' || x, {} FROM n)",
                     call));
  // A budget of zero is spent from the start, so the result does not depend on the speed of the
  // machine.
  storage::SearchConnection spent(db.path(), std::chrono::milliseconds(0));
  auto stopped = spent.search(bg(), "pay", 20);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "That search took too long and was stopped. Try fewer or more specific words.");

  // Cancelled before the search starts, so the error must come from the context and not from the
  // time budget.
  auto [cancelled, cancel] = core::withCancel(bg());
  cancel();
  storage::SearchConnection search(db.path());
  auto given = search.search(cancelled, "pay", 20);
  ASSERT_FALSE(given);
  EXPECT_FALSE(errors::is(given.error(), storage::ErrSearchTooLong()))
      << "a search the caller gave up on is no search past its budget";
  // The limit caps 5000 matching lines at 20, on the connection that has just refused the
  // cancelled search.
  EXPECT_EQ(search.search(bg(), "pay", 20).value().size(), 20u);
}

// A file written before the index existed: the shared tables only, with lines.
std::string olderDatabase(const testsupport::TempDir& dir) {
  auto path = dir.file("older.sqlite");
  // The connection closes when the function returns, before the caller opens the file as a store.
  auto c = rawConn(path);
  execOK(*c, std::string(storage::schemaScript()));
  // In a fresh file the project and the call both get id 1, which the later inserts name directly,
  // and the four lines get rows 1 to 4 in the order written.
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
  storage::SearchConnection searcher(store->path());
  auto search = [&](const char* q) {
    auto hits = searcher.search(bg(), q, 20).value();
    std::vector<std::string> out;
    for (auto& h : hits) out.push_back(h.BatchID);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Opening the store does not index the older lines; that takes calls to IndexUnsearchedLines.
  EXPECT_TRUE(search("pay").empty());

  // A line written while the older ones are being indexed is found at once and only once.
  ASSERT_FALSE(store->IndexUnsearchedLines(bg(), 2).value());
  // One pass of two lines covers b_1 and b_2. It returned false because b_3 and b_4 are still to
  // come.
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2"}));
  ASSERT_TRUE(store->withConn(bg(), [](storage::sqlite::Conn& c) {
    return c.exec("INSERT INTO batches (id, text, call_id) VALUES ('b_5', 'pay again', 1)");
  }));
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2", "b_5"}));

  // Passes are capped so that an index that never reports done fails the test and does not hang
  // it.
  int passes = 0;
  while (!store->IndexUnsearchedLines(bg(), 2).value()) ASSERT_LT(++passes, 5);
  // Compares a sorted list and not a set, so b_5 would show up twice if the later passes had
  // indexed it again.
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_1", "b_2", "b_4", "b_5"}));
  EXPECT_TRUE(store->IndexUnsearchedLines(bg(), 2).value()) << "done stays done";

  // Deleted and edited lines leave the index with them.
  ASSERT_TRUE(store->withConn(bg(), [](storage::sqlite::Conn& c) -> core::Status {
    // Plain SQL with no indexing call after it, so the index has to follow changes to the table by
    // itself.
    TRY(c.exec("DELETE FROM batches WHERE id = 'b_1'"));
    TRY(c.exec("UPDATE batches SET text = 'free trial' WHERE id = 'b_2'"));
    return core::ok();
  }));
  EXPECT_EQ(search("pay"), (std::vector<std::string>{"b_4", "b_5"}));
  EXPECT_EQ(search("trial"), (std::vector<std::string>{"b_2"}));
}

// A file indexed before symbols were: its word index, marked done, and no symbol index.
TEST(TranscriptSearch, AnUpgradeIndexesTheSymbolsOfEarlierLines) {
  testsupport::TempDir dir;
  auto path = olderDatabase(dir);
  {
    // The inner scope closes this connection before the store opens the file.
    auto c = rawConn(path);
    // The added line is row 5, and all five lines are copied into the word index under their own
    // row numbers. The last insert records next_rowid 5 and done 1, so the word index claims to be
    // complete while no symbol index exists.
    execOK(*c, R"(
      INSERT INTO batches (id, text, call_id) VALUES ('b_amp', 'salt & pepper', 1);
      INSERT INTO call_marks (call_id, offset_ms, note, created_at) VALUES (1, 500, 'fees & tax', '2026-03-01T10:00:00.500Z');
      CREATE VIRTUAL TABLE transcript_search USING fts5(text, batch_id UNINDEXED, tokenize = 'porter unicode61', prefix = '2 3');
      INSERT INTO transcript_search (rowid, text, batch_id) SELECT rowid, text, id FROM batches;
      CREATE TABLE transcript_search_backfill (id INTEGER PRIMARY KEY CHECK (id = 1),
                                               next_rowid INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0);
      INSERT INTO transcript_search_backfill VALUES (1, 5, 1);)");
  }
  auto store = storage::OpenSQLite(path).value();
  storage::SearchConnection search(path);
  auto ids = [&](const char* q) {
    std::vector<std::string> out;
    auto hits = search.search(bg(), q, 20);
    EXPECT_TRUE(hits) << q << ": " << hits.error().message();
    for (auto& h : hits.value_or(std::vector<storage::TranscriptSearchHit>{})) out.push_back(h.BatchID);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids("&"), std::vector<std::string>{"mark-1"}) << "marks are indexed at once, lines in the background";
  int passes = 0;
  while (!store->IndexUnsearchedLines(bg(), 2).value()) ASSERT_LT(++passes, 5);
  EXPECT_EQ(ids("&"), (std::vector<std::string>{"b_amp", "mark-1"}));
  // The three are b_1, b_2 and b_4; a line indexed twice for words would raise the number.
  EXPECT_EQ(search.search(bg(), "pay", 20).value().size(), 3u) << "words are found as before, once each";
  auto c = rawConn(path);
  // Both indexes hold one row for each of the five lines. The mark is in neither of them, though
  // it was found above.
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM transcript_search"), 5);
  EXPECT_EQ(value(*c, "SELECT COUNT(*) FROM transcript_symbol_search"), 5);
}

}  // namespace
