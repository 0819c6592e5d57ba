// The opening deck: warm-up questions the app itself puts into every new live
// interview, in English or Russian, with two topic cards when the project has a
// real name. Seeding is idempotent and offers each card at most once per call.
#include <set>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Accepts "ru" and tags such as "ru-RU" in any case, with surrounding spaces ignored. The hyphen
// in the prefix keeps other codes that begin with "ru" out; they get English, as does an empty
// language.
bool russian(std::string_view language) {
  auto l = core::toLower(core::trimView(language));
  return l == "ru" || l.starts_with("ru-");
}

// One language's cards. A table with fewer than eight base entries would still compile and leave
// the rest default-initialised, so each language must fill them all.
struct DeckTexts {
  const char* topicGoals[2];
  // Text before and after the project name, which is inserted unchanged; the fragments carry the
  // spaces. "Billing" gives "What's the worst part of Billing for you right now?".
  const char* topicParts[2][2];
  OpeningCard base[8];
  const char* fallbackGoal;
};

// Wording is identity: seedOpeningDeck recognises a card only by its text. After an edit here,
// pending cards with the old wording are retired, and the new wording counts as a card not yet
// offered.
const DeckTexts kEnglish = {
    {"Topic", "Threshold"},
    {{"What's the worst part of ", " for you right now?"}, {"When did ", " last get in the way of something else?"}},
    {{"This week", "What's eating most of your time this week?"},
     {"Yesterday", "What did you do yesterday that you didn't want to be doing again?"},
     {"Stuck", "When did you last get stuck hard enough to ping someone?"},
     {"Hack", "What workaround are you still using that was supposed to last a week?"},
     {"Beside you", "If I sat next to you for an hour, what would I watch you wrestle with?"},
     {"Shipped", "What's the last thing you finished that you're even a little proud of?"},
     {"Small thing", "When does a small thing stop being small?"},
     {"Don't ask", "When do you deliberately not ask anyone?"}},
    "Warm-up",
};

const DeckTexts kRussian = {
    {"Тема", "Порог"},
    {{"Что в ", " сейчас бесит сильнее всего?"}, {"Когда ", " последний раз помешал сделать что-то другое?"}},
    {{"Неделя", "Что сейчас больше всего жрёт время?"},
     {"Вчера", "Что вчера делал и злился, что опять этим занимаешься?"},
     {"Застрял", "Когда в последний раз застрял так, что пришлось кого-то дёргать?"},
     {"Костыль", "Какой костыль ты до сих пор таскаешь, хотя клялся, что это на неделю?"},
     {"Рядом", "Если бы я час сидел рядом, с чем бы ты возился?"},
     {"Гордость", "Что недавно доделал и хотя бы чуть-чуть собой доволен?"},
     {"Мелочь", "В какой момент мелочь перестаёт быть мелочью?"},
     {"Не зову", "Когда специально никого не зовёшь — что тогда происходит?"}},
    "Разминка",
};

const DeckTexts& textsFor(std::string_view language) { return russian(language) ? kRussian : kEnglish; }

// A probe of the call as the retire and stop checks see it.
struct CallProbe {
  int64_t id;
  std::string text;
  std::string rationale;
  std::string source;
  std::string status;
  std::string dismissedReason;
  bool manualAnswer;
};

// Returns probes in every status, since seedOpeningDeck needs dismissed and answered ones as well
// as pending ones. NULL texts become empty strings, so the checks can compare them directly.
Result<std::vector<CallProbe>> callProbes(sqlite::Conn& c, int64_t callID, std::string_view listCtx) {
  std::vector<CallProbe> out;
  auto st = c.query(
      "SELECT id, text, rationale, COALESCE(source, ''), status, COALESCE(dismissed_reason, ''), "
      "COALESCE(manual_answer_at, '') <> '' FROM probes WHERE call_id = ? ORDER BY id",
      [&](const sqlite::Stmt& s) {
        out.push_back({s.int64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.int64(6) != 0});
      },
      callID);
  if (!st) return core::fail(core::wrap(listCtx, st.error()));
  return out;
}

bool isOpening(const CallProbe& p) { return isOpeningProbe(p.rationale, p.source); }

}  // namespace

// An empty result means no topic cards. That covers a call without a project, which the LEFT JOIN
// still returns, the placeholder name in any letter case, and a failed lookup, so the general
// questions do not depend on the name.
std::string openingTopic(sqlite::Conn& c, int64_t callID) {
  auto name = c.queryValue<std::string>(
      "SELECT COALESCE(rb.name, '') FROM calls c LEFT JOIN research_batches rb ON rb.id = c.research_batch_id "
      "WHERE c.id = ?",
      callID);
  if (!name) return {};
  auto topic = core::trim(*name);
  if (core::equalFold(topic, "Untitled project")) return {};
  return topic;
}

// Builds the deck in the order it is offered, topic cards first: ten cards with a topic, eight
// without.
std::vector<OpeningCard> openingDeck(std::string_view language, std::string_view topic) {
  const auto& t = textsFor(language);
  std::vector<OpeningCard> deck;
  if (!topic.empty()) {
    for (int i = 0; i < 2; i++) {
      deck.push_back({t.topicGoals[i], fmt::format("{}{}{}", t.topicParts[i][0], topic, t.topicParts[i][1])});
    }
  }
  deck.insert(deck.end(), std::begin(t.base), std::end(t.base));
  return deck;
}

std::string openingFallbackGoal(std::string_view language) { return textsFor(language).fallbackGoal; }

// Either field is enough. The rationale matches by prefix, the source only as a whole word, and
// both ignore case and outer spaces.
bool isOpeningProbe(std::string_view rationale, std::string_view source) {
  return core::toLower(core::trimView(rationale)).starts_with("opening") || core::equalFold(core::trimView(source), "opening");
}

std::string rungLabel(int64_t rung) {
  switch (rung) {
    case 0: return "open";
    case 1: return "deepen";
    case 2: return "confirm";
    default: return "";
  }
}

// Brings the call's cards in line with the current language and project name. It runs in two
// passes, retire then insert, and relies on the caller's transaction to make them one change.
Status seedOpeningDeck(sqlite::Conn& c, int64_t callID, std::string_view language, std::string_view now) {
  auto deck = openingDeck(language, openingTopic(c, callID));
  std::set<std::string> deckTexts;
  for (auto& card : deck) deckTexts.insert(card.Text);

  // A renamed project or a new language replaces the pending cards that no longer belong.
  auto pending = TRY(callProbes(c, callID, "list pending opening"));
  for (auto& p : pending) {
    // Only pending opening cards are touched; answered ones keep their record, and generated or
    // custom questions are not the deck's to retire.
    if (p.status != "pending" || !isOpening(p) || deckTexts.contains(core::trim(p.text))) continue;
    TRY(wrapped(fmt::format("retire stale opening {}", p.id),
                c.exec("UPDATE probes SET status = 'dismissed', dismissed_reason = 'replaced_opening', updated_at = ? "
                       "WHERE id = ?",
                       now, p.id)));
  }

  // Read again because the loop above may have dismissed cards; the first list would still show
  // them as pending and stop the new ones.
  auto probes = TRY(callProbes(c, callID, "list opening probes"));
  std::set<std::string> known;
  bool generatedPending = false, openingPending = false, introSkipped = false;
  for (auto& p : probes) {
    bool opening = isOpening(p);
    // Every status counts, so a card that was answered or dismissed is not offered again.
    if (opening) known.insert(core::trim(p.text));
    if (p.status == "pending" && !opening && !p.manualAnswer) generatedPending = true;
    if (p.status == "pending" && opening) openingPending = true;
    // These two reasons stop the deck for the rest of the call. 'replaced_opening' is not among
    // them, so retiring stale cards does not block their replacements.
    if (opening && p.status == "dismissed" && (p.dismissedReason == "skip_intro" || p.dismissedReason == "test_clear"))
      introSkipped = true;
  }
  // Any one of these ends the pass. A pending opening card is what makes repeated calls harmless
  // while the deck is in use.
  if (generatedPending || openingPending || introSkipped) return core::ok();

  // Numbering continues after the cards already offered. A fresh call without a topic gets
  // importance 0.90 down to 0.83. If all eight are then retired by a language switch, the new ones
  // start at n = 8 and run from 0.82 to 0.75, still in deck order.
  auto n = static_cast<int64_t>(known.size());
  for (auto& card : deck) {
    if (known.contains(card.Text)) continue;
    TRY(wrapped("insert opening probe",
                c.exec("INSERT INTO probes (call_id, hypothesis_id, source, text, rationale, importance, variant_index, "
                       "validation_status, status, created_at, updated_at) "
                       "VALUES (?, NULL, 'system', ?, 'opening', ?, ?, 'valid', 'pending', ?, ?)",
                       callID, card.Text, 0.9 - 0.01 * static_cast<double>(n), n, now, now)));
    n++;
  }
  return core::ok();
}

// Can be called repeatedly, as seedOpeningDeck inserts only what is due. An id of 0 or less means
// there is no call and succeeds without touching the database.
Status SQLiteStore::ensureOpeningDeck(const Context& ctx, int64_t callID) {
  if (callID <= 0) return core::ok();
  auto call = withConn(ctx, [&](sqlite::Conn& c) -> Result<std::pair<std::string, bool>> {
    std::pair<std::string, bool> out{"", false};
    auto st = c.query("SELECT COALESCE(stt_language, ''), COALESCE(recording_only, 0) FROM calls WHERE id = ?",
                      [&](const sqlite::Stmt& s) { out = {s.text(0), s.int64(1) != 0}; }, callID);
    if (!st) return core::fail(core::wrap("opening deck language", st.error()));
    return out;
  });
  if (!call) return core::fail(call.error());
  // A recording-only call never gets suggestions, also when the interface polls during it.
  if (call->second) return core::ok();
  // inTx takes the write lock before seedOpeningDeck reads, so two connections cannot both find
  // the deck missing and insert it twice. A failure part way rolls back the retired cards too.
  return inTx(ctx, "begin opening deck", "commit opening deck",
              [&](sqlite::Conn& c) { return seedOpeningDeck(c, callID, call->first, now()); });
}

}  // namespace storage
