// The interview guide: rescaling with largest-remainder rounding, cursor steps,
// the store's snapshot writers and cursor moves over a real database, and the
// notes text of an upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/strings.hpp"
#include "store_fixture.hpp"
#include "storage/guide_document.hpp"

using storage::GuideCursor;
using storetest::bg;

namespace {

// Builds a guide with one block per number and the ids b0, b1 and so on. A total of 0 leaves the
// planned length open, so scaling has to take the sum of the blocks instead.
std::string blocksOf(const std::vector<int>& minutes, int total = 0) {
  nlohmann::ordered_json g{{"intro", "Hi"}, {"total_minutes", total}, {"blocks", nlohmann::ordered_json::array()}};
  int i = 0;
  for (int m : minutes) g["blocks"].push_back({{"id", "b" + std::to_string(i++)}, {"title", "T"}, {"minutes", m}});
  return g.dump();
}

// Reads the minutes back in block order, so that results can be compared as plain numbers.
std::vector<int64_t> minutesOf(const std::string& text) {
  std::vector<int64_t> out;
  auto g = nlohmann::ordered_json::parse(text);
  for (auto& b : g["blocks"]) out.push_back(b["minutes"]);
  return out;
}

// Blocks A (2 questions), B (none), C (1 question).
const char* kABC = R"({"intro":"","total_minutes":0,"blocks":[
  {"id":"A","title":"A","minutes":5,"questions":[{"id":"a0","text":"?"},{"id":"a1","text":"?"}]},
  {"id":"B","title":"B","minutes":5,"questions":[]},
  {"id":"C","title":"C","minutes":5,"questions":[{"id":"c0","text":"?"}]}]})";

}  // namespace

TEST(GuideScaling, LargestRemainderRounding) {
  // For 10, 20, 30 to 45 the factor is 0.75, which gives 7.5, 15 and 22.5. Rounded down they sum
  // to 44, and the missing minute goes to the largest remainder, the earlier block on a tie: 8,
  // 15, 22. In the same way 5, 5, 5 to 10 gives 3.33 each and then 4, 3, 3. With a stated total of
  // 60 and a target of 30 the factor is 0.5, so 10 and 20 become 5 and 10.
  struct Case {
    std::vector<int> blocks;
    int total, minutes;
    std::vector<int64_t> want;
  } cases[] = {
      {{10, 20, 30}, 0, 45, {8, 15, 22}},
      {{5, 5, 5}, 0, 10, {4, 3, 3}},
      {{10, 0, 10}, 0, 30, {15, 0, 15}},  // a block without minutes keeps 0
      {{10, 20}, 60, 30, {5, 10}},        // total_minutes decides the factor
  };
  for (auto& c : cases) {
    auto scaled = storage::ScaleGuideJSON(blocksOf(c.blocks, c.total), c.minutes);
    ASSERT_TRUE(scaled) << scaled.error().message();
    EXPECT_EQ(minutesOf(*scaled), c.want) << *scaled;
    // The requested length is stored even when the blocks add up to less, as in the last row,
    // where they sum to 15 and the total says 30.
    EXPECT_EQ(nlohmann::ordered_json::parse(*scaled)["total_minutes"], c.minutes);
  }
}

TEST(GuideScaling, ReturnsTheTextItselfWhenNothingScales) {
  // Odd spacing and an unknown key show the text was not re-encoded.
  const std::string sameLength = R"(  {"blocks": [{"id":"x","minutes":30,"extra":1}],  "intro":"i"} )";
  const std::string zeroBlocks = R"({"blocks":[{"minutes":0},{"minutes":0}]})";
  // There are four reasons to leave the text alone: the length already matches, no length is
  // requested, no block has minutes to scale, or the text is blank. Outer whitespace is still
  // trimmed, so the blank text becomes empty.
  struct Case {
    std::string text;
    int minutes;
    std::string want;
  } cases[] = {
      {sameLength, 30, core::trim(sameLength)},
      {sameLength, 0, core::trim(sameLength)},
      {zeroBlocks, 45, zeroBlocks},
      {"   ", 45, ""},
  };
  for (auto& c : cases) EXPECT_EQ(storage::ScaleGuideJSON(c.text, c.minutes).value(), c.want) << c.text;
  auto bad = storage::ScaleGuideJSON("{oops", 45);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::StartsWith("decode guide: "));
  // ScaleGuideJSON reports broken text as an error, whereas the wrapper used for a call swallows
  // that error and hands the text back.
  EXPECT_EQ(app::scaleCallGuide("{oops", 45), "{oops") << "the call keeps the unscaled text";
}

// The output order is fixed by the encoder and does not follow the input. The missing title is
// written as an empty string, "zzz" disappears, and the only block goes from 10 to 20 minutes.
TEST(GuideScaling, EncodesInDocumentOrderAndDropsUnknownKeys) {
  auto scaled = storage::ScaleGuideJSON(
      R"({"zzz":1,"remainder":"r","notes_template":"n","blocks":[{"questions":[{"key":true,"text":"q","id":"1"}],"minutes":10,"id":"b"}],"intro":"i"})",
      20);
  EXPECT_EQ(scaled.value(),
            R"({"intro":"i","total_minutes":20,"blocks":[{"id":"b","title":"","minutes":20,"questions":[{"id":"1","text":"q","key":true}]}],"notes_template":"n","remainder":"r"})");
}

TEST(GuideStepping, WalksForwardAndBackSkippingEmptyBlocks) {
  auto g = storage::ParseGuide(kABC).value();
  // A cursor is a block index and a question index, and {0, -1} is the place before the first
  // question. From {0, 1} a step forward skips the empty block 1 and lands on {2, 0}. Steps past
  // either end stay where they are, and a cursor outside the blocks goes back to the start.
  struct Step {
    GuideCursor from;
    int direction;
    GuideCursor to;
  } steps[] = {
      {{0, -1}, 1, {0, 0}}, {{0, 0}, 1, {0, 1}},  {{0, 1}, 1, {2, 0}},  {{2, 0}, 1, {2, 0}},
      {{2, 0}, -1, {0, 1}}, {{0, 1}, -1, {0, 0}}, {{0, 0}, -1, {0, -1}}, {{0, -1}, -1, {0, -1}},
      {{5, 0}, 1, {0, -1}},  // outside the blocks
  };
  for (auto& s : steps) {
    auto to = storage::StepGuide(g, s.from.BlockIndex, s.from.QuestionIndex, s.direction);
    EXPECT_EQ(to, s.to) << "from (" << s.from.BlockIndex << "," << s.from.QuestionIndex << ") dir " << s.direction;
  }
  // A guide without blocks has nowhere to go, so the cursor stays at the start.
  EXPECT_EQ(storage::StepGuide(storage::Guide{}, 0, -1, 1), (GuideCursor{0, -1}));
}

TEST(GuideStore, SnapshotWritersAndCursorMoves) {
  storetest::TempStore db;
  auto project = db.project();
  auto call = db.startCall(project);

  // A call without a guide receives the project's cached guide on its first move.
  ASSERT_TRUE(db->SetResearchBatchGuide(bg(), project, std::string("  ") + kABC + "\n"));
  // The spaces and the newline around the text were trimmed when it was stored.
  EXPECT_EQ(db->GetResearchBatchGuide(bg(), project).value(), kABC);
  EXPECT_EQ(db->MoveCallGuide(bg(), call, 1).value(), (GuideCursor{0, 0}));
  EXPECT_EQ(db->MoveCallGuide(bg(), call, 1).value(), (GuideCursor{0, 1}));
  // The first move copied the project's guide into the call, so the call now has its own text.
  EXPECT_EQ(db->CallGuideJSON(bg(), call).value(), kABC);

  // Replacing a guide keeps the place; UpdateCallGuideJSON never touches it.
  ASSERT_TRUE(db->SetCallGuide(bg(), call, kABC));
  ASSERT_TRUE(db->UpdateCallGuideJSON(bg(), call, kABC));
  // The cursor stood at {0, 1} before the two writes. Arriving at {2, 0} shows that neither of
  // them moved it, because a reset cursor would now give {0, 0}.
  EXPECT_EQ(db->MoveCallGuide(bg(), call, 1).value(), (GuideCursor{2, 0}));

  // A call that had no guide starts again at the beginning.
  auto other = db.startCall(db.project("Other"));
  // Puts a cursor into the row by hand, so that a reset can be told apart from a value that was
  // there from the start.
  db.sql("UPDATE calls SET guide_block_index = 3, guide_question_index = 4 WHERE id = " + std::to_string(other));
  ASSERT_TRUE(db->SetCallGuide(bg(), other, kABC));
  // Folds both columns into one number: block 0 and question -1 give -1, while the old position
  // would give 34.
  EXPECT_EQ(db.query("SELECT guide_block_index * 10 + guide_question_index FROM calls WHERE id = ?", other), -1);

  // A missing id and a bad direction are refused with their own messages; 9999 is a well-formed id
  // that has no row.
  struct Failure {
    int64_t callID;
    int direction;
    std::string error;
  } failures[] = {
      {0, 1, "call id is required"},
      {call, 0, "guide direction must be -1 or 1"},
      {call, 2, "guide direction must be -1 or 1"},
      {9999, 1, "call 9999 not found"},
  };
  for (auto& f : failures) {
    auto r = db->MoveCallGuide(bg(), f.callID, f.direction);
    // An unexpected success yields the empty string and so fails the comparison, without reading
    // an error that is not there.
    EXPECT_EQ(r ? "" : r.error().message(), f.error);
  }
  EXPECT_EQ(db->SetResearchBatchGuide(bg(), 777, "{}").error().message(), "research batch 777 not found");
  // The writer stores the text without parsing it, so broken JSON is noticed only when the cursor
  // is moved.
  ASSERT_TRUE(db->UpdateCallGuideJSON(bg(), call, "{broken"));
  EXPECT_THAT(db->MoveCallGuide(bg(), call, 1).error().message(), testing::StartsWith("decode guide: "));
  ASSERT_TRUE(db->UpdateCallGuideJSON(bg(), call, R"({"notes_template":"  ## Notes  "})"));
  EXPECT_EQ(db->CallGuideNotesTemplate(bg(), call).value(), "## Notes");
}

// Only saved evidence becomes a star quote. Runs of whitespace, line breaks included, shrink to
// one space, and a quote that is blank after that is left out. With nothing to list the heading is
// dropped too.
TEST(GuideNotes, StarQuotesAndJoin) {
  std::vector<storage::Evidence> ev(3);
  ev[0] = {.Quote = "  It was\n  too   slow ", .Saved = true};
  ev[1] = {.Quote = " \t\n ", .Saved = true};
  ev[2] = {.Quote = "not starred", .Saved = false};
  EXPECT_EQ(app::formatStarQuotes(ev), "## Star quotes\n\n- It was too slow");
  EXPECT_EQ(app::formatStarQuotes({}), "");
  // 65'000 ms are 65 seconds, shown as 01:05. A mark without a note gets a fixed label.
  EXPECT_EQ(app::formatMarks({{.OffsetMs = 65'000, .Note = " pricing "}, {.OffsetMs = 3'000}}),
            "## Marked moments\n\n- [01:05] pricing\n- [00:03] Marked moment");
  EXPECT_EQ(app::formatMarks({}), "");
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{" a ", "", "a"}, {"", " b ", "b"}, {"a", "b", "a\n\nb"}, {"", "", ""}};
  // Both parts are trimmed, and the blank line between them appears only when neither is empty.
  for (auto& c : cases) EXPECT_EQ(app::joinGuideNotes(c.a, c.b), c.want);
}
