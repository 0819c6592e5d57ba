// Interview guide documents: decoding, encoding, rescaling and cursor steps.
#include "storage/guide_document.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace storage {

namespace {

// A member's value, or T{} when absent or null; a value of another type throws.
template <class T>
T member(const core::Json& j, const char* key) {
  // On a value that is not an object, find returns end and the result would be T{}. Callers
  // therefore pass the value through objectOrNull first, so that a wrong type is reported.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  // Numbers convert between kinds: 12.7 read as int64_t becomes 12. Text in a number field throws.
  return it->get<T>();
}

// Hands back the same reference so that callers can test for null in the same expression. The
// exception is turned into a "decode guide" error by ParseGuide.
const core::Json& objectOrNull(const core::Json& j, std::string_view what) {
  if (!j.is_object() && !j.is_null())
    throw std::invalid_argument("cannot unmarshal " + std::string(j.type_name()) + " into " + std::string(what));
  return j;
}

// An absent or null list calls fn zero times; any other non-list value throws.
template <class F>
void eachOf(const core::Json& j, const char* key, F&& fn) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
  for (const auto& item : *it) fn(item);
}

// Null is accepted at each level and leaves the defaults in place. Wrong types throw, so this must
// run inside ParseGuide's try block.
Guide decodeGuide(const core::Json& root) {
  Guide g;
  if (objectOrNull(root, "a guide").is_null()) return g;
  g.Intro = member<std::string>(root, "intro");
  g.TotalMinutes = member<int64_t>(root, "total_minutes");
  g.NotesTemplate = member<std::string>(root, "notes_template");
  g.Remainder = member<std::string>(root, "remainder");
  eachOf(root, "blocks", [&](const core::Json& bj) {
    GuideBlock b;
    if (!objectOrNull(bj, "a guide block").is_null()) {
      b.ID = member<std::string>(bj, "id");
      b.Title = member<std::string>(bj, "title");
      b.Minutes = member<int64_t>(bj, "minutes");
      b.Notes = member<std::string>(bj, "notes");
      eachOf(bj, "questions", [&](const core::Json& qj) {
        GuideQuestion q;
        if (!objectOrNull(qj, "a guide question").is_null()) {
          q.ID = member<std::string>(qj, "id");
          q.Text = member<std::string>(qj, "text");
          q.Note = member<std::string>(qj, "note");
          q.Key = member<bool>(qj, "key");
        }
        b.Questions.push_back(std::move(q));
      });
    }
    // A null block is still added, as an empty one, so cursor indexes match positions in the
    // document: in [null, {...}] the second block stays at index 1.
    g.Blocks.push_back(std::move(b));
  });
  return g;
}

// Does no bounds check; the caller must keep block between 0 and the number of blocks minus one.
bool hasQuestions(const Guide& g, int64_t block) { return !g.Blocks[block].Questions.empty(); }

// The first block at or after `from` with questions, at question 0.
std::optional<GuideCursor> firstQuestionFrom(const Guide& g, int64_t from) {
  // A from equal to the block count skips the loop and gives nullopt, which lets StepGuide pass
  // block + 1 from the last block.
  for (auto b = from; b < static_cast<int64_t>(g.Blocks.size()); ++b)
    if (hasQuestions(g, b)) return GuideCursor{b, 0};
  return std::nullopt;
}

}  // namespace

void to_json(core::Json& j, const GuideCursor& c) {
  j = core::Json{{"blockIndex", c.BlockIndex}, {"questionIndex", c.QuestionIndex}};
}

core::Result<Guide> ParseGuide(std::string_view text) {
  auto t = core::trimView(text);
  if (t.empty() || t == "null") return Guide{};
  auto j = core::parseJson(t);
  if (!j) return core::fail(core::wrap("decode guide", j.error()));
  // Catches both the invalid_argument errors of the helpers and the JSON library's own type
  // errors, as all of them derive from std::exception.
  try {
    return decodeGuide(*j);
  } catch (const std::exception& e) {
    return core::fail(core::wrap("decode guide", core::Error(e.what())));
  }
}

std::string EncodeGuide(const Guide& g) {
  // Created as an explicit array so that a guide without blocks writes [] and not null.
  core::Json blocks = core::Json::array();
  for (const auto& b : g.Blocks) {
    core::Json questions = core::Json::array();
    for (const auto& q : b.Questions) {
      core::Json qj{{"id", q.ID}, {"text", q.Text}};
      if (!q.Note.empty()) qj["note"] = q.Note;
      if (q.Key) qj["key"] = true;
      questions.push_back(std::move(qj));
    }
    core::Json bj{{"id", b.ID}, {"title", b.Title}, {"minutes", b.Minutes}};
    if (!b.Notes.empty()) bj["notes"] = b.Notes;
    bj["questions"] = std::move(questions);
    blocks.push_back(std::move(bj));
  }
  core::Json j{{"intro", g.Intro}, {"total_minutes", g.TotalMinutes}, {"blocks", std::move(blocks)}};
  if (!g.NotesTemplate.empty()) j["notes_template"] = g.NotesTemplate;
  if (!g.Remainder.empty()) j["remainder"] = g.Remainder;
  // Writes one line and leaves non-ASCII text unescaped. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default would throw.
  return j.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Rounds every share down, then hands the missing minutes to the largest fractions. Weights 10,
// 10, 10 with factor 5/3 give 16 each, which is 48; the target is 50, so the first two gain one:
// 17, 17, 16.
std::vector<int64_t> scaleMinuteWeights(const std::vector<int64_t>& weights, double factor) {
  std::vector<int64_t> out(weights.size(), 0);
  std::vector<std::pair<std::size_t, double>> remainders;
  int64_t sum = 0, weightSum = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Such an entry stays 0 and never enters remainders, so a block without time cannot gain a
    // leftover minute.
    if (weights[i] <= 0) continue;
    double exact = factor * static_cast<double>(weights[i]);
    // The small addition keeps 2.9999999999 from falling to 2.
    out[i] = static_cast<int64_t>(std::floor(exact + 1e-9));
    remainders.emplace_back(i, exact - static_cast<double>(out[i]));
    sum += out[i];
    weightSum += weights[i];
  }
  if (weightSum == 0) return out;
  // The stable sort keeps equal fractions in block order, which makes the result repeatable.
  std::ranges::stable_sort(remainders, std::greater<>{}, &std::pair<std::size_t, double>::second);
  auto target = static_cast<int64_t>(std::round(static_cast<double>(weightSum) * factor));
  for (std::size_t k = 0; sum < target && k < remainders.size(); ++k, ++sum) ++out[remainders[k].first];
  return out;
}

core::Result<std::string> ScaleGuideJSON(std::string_view text, int64_t minutes) {
  auto trimmed = core::trim(text);
  if (trimmed.empty() || minutes <= 0) return trimmed;
  auto g = TRY(ParseGuide(trimmed));
  // A stated total wins over the blocks' sum. With a total of 60, blocks of 20 and 25 and a
  // request for 30, the factor is 0.5: the blocks become 10 and 13, while TotalMinutes becomes 30.
  int64_t total = g.TotalMinutes;
  if (total < 1) {
    total = 0;
    for (const auto& b : g.Blocks) total += std::max<int64_t>(b.Minutes, 0);
  }
  // Returning the text here, not a re-encoded guide, preserves keys that EncodeGuide would drop.
  if (total <= 0 || total == minutes) return trimmed;
  std::vector<int64_t> weights;
  for (const auto& b : g.Blocks) weights.push_back(std::max<int64_t>(b.Minutes, 0));
  auto scaled = scaleMinuteWeights(weights, static_cast<double>(minutes) / static_cast<double>(total));
  for (std::size_t i = 0; i < g.Blocks.size(); ++i) g.Blocks[i].Minutes = scaled[i];
  g.TotalMinutes = minutes;
  return EncodeGuide(g);
}

// Blocks without questions are skipped both ways. With 2, 0 and 3 questions, forward from (0, 1)
// gives (2, 0), and back from there gives (0, 1). Back from (0, 0) gives the start.
GuideCursor StepGuide(const Guide& g, int64_t block, int64_t question, int direction) {
  const GuideCursor start{0, -1};
  const auto nBlocks = static_cast<int64_t>(g.Blocks.size());
  if (direction > 0) {
    if (nBlocks == 0) return start;
    // A negative question means the start whatever the block index says, so the search begins at
    // block 0.
    if (question < 0) return firstQuestionFrom(g, 0).value_or(start);
    if (block < 0 || block >= nBlocks) return start;
    if (question + 1 < static_cast<int64_t>(g.Blocks[block].Questions.size())) return {block, question + 1};
    // At the last question there is nowhere further to go, so the cursor stays where it is and
    // does not wrap round.
    return firstQuestionFrom(g, block + 1).value_or(GuideCursor{block, question});
  }
  if (question < 0 || nBlocks == 0 || block < 0 || block >= nBlocks) return start;
  if (question > 0) return {block, question - 1};
  for (auto b = block - 1; b >= 0; --b)
    if (hasQuestions(g, b)) return {b, static_cast<int64_t>(g.Blocks[b].Questions.size()) - 1};
  return start;
}

}  // namespace storage
