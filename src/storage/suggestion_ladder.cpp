// The suggestion ladder: the one question offered to the interviewer, computed
// from the pending probes (opening cards, custom questions, the worker's rungs
// 0 open / 1 deepen / 2 confirm per hypothesis), and the actions on it.
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Rungs run from 0 to 2, so a planned rung of 3 means the ladder is finished.
// SuggestionState::TotalRungs carries its own default of 3, so the two have to change together.
constexpr int kTotalRungs = 3;
constexpr size_t kMaxPreviews = 15;
// The comparison is strictly greater, so a retirement exactly 90 seconds old still counts as
// recent.
constexpr auto kStaleWindow = std::chrono::seconds(90);
constexpr const char* kYourQuestion = "Your question";

bool isOpening(const Probe& p) { return isOpeningProbe(p.Rationale, p.Source); }
bool isCustom(const Probe& p) { return p.Source == "custom"; }

// The deck the call's opening cards came from: its language and project topic.
struct DeckContext {
  std::string language;
  std::vector<OpeningCard> deck;

  // Cards are matched by their full text, because a probe keeps no link to its card. Only the
  // probe's side is trimmed. A probe whose wording is not in the current deck, for instance after
  // the call's language or project name changed, gets the generic goal.
  std::string goalFor(const Probe& p) const {
    auto text = core::trim(p.Text);
    for (auto& card : deck)
      if (card.Text == text) return card.Goal;
    return openingFallbackGoal(language);
  }
};

// Returns a plain value because a failed read is not an error here: the language falls back to
// empty. The deck only supplies goal labels, so the question itself can still be shown.
DeckContext deckContext(sqlite::Conn& c, int64_t callID) {
  auto language = c.queryValue<std::string>("SELECT COALESCE(stt_language, '') FROM calls WHERE id = ?", callID);
  DeckContext d;
  d.language = language.value_or("");
  d.deck = openingDeck(d.language, openingTopic(c, callID));
  return d;
}

// The defaults describe a hypothesis without an answered probe: start at rung 0 with no parent.
struct NextRung {
  int64_t rung = 0;
  std::optional<int64_t> parentProbeID;
};

// The rung a hypothesis climbs to next, or none when it is settled or at the top.
Result<std::optional<NextRung>> planNextRung(sqlite::Conn& c, int64_t callID, const Hypothesis& h) {
  if (h.Status == "refuted" || h.Status == "archived" || h.Status == "confirmed") return std::optional<NextRung>{};
  // A strong score settles a hypothesis in either direction, even while its status is still open.
  // A score of -0.8 with two pieces of evidence stops the climb, while 0.9 with one piece does
  // not.
  if (std::abs(h.Score) >= 0.7 && h.EvidenceCount >= 2) return std::optional<NextRung>{};
  std::set<int64_t> skipped;
  // These are the marker rows that skipProbe inserts, not the skipped questions themselves, which
  // are dismissed as 'manual'.
  auto st = c.query(
      "SELECT DISTINCT rung_index FROM probes WHERE call_id = ? AND hypothesis_id = ? AND dismissed_reason = 'rung_skipped'",
      [&](const sqlite::Stmt& s) { skipped.insert(s.int64(0)); }, callID, h.ID);
  if (!st) return core::fail(core::wrap("list skipped rungs", st.error()));
  std::optional<std::pair<int64_t, int64_t>> answered;  // (id, rung)
  // The highest answered rung wins, and the newest id among several answers on that rung.
  st = c.query(
      "SELECT id, rung_index FROM probes WHERE call_id = ? AND hypothesis_id = ? AND status = 'answered' "
      "ORDER BY rung_index DESC, id DESC LIMIT 1",
      [&](const sqlite::Stmt& s) { answered = std::pair{s.int64(0), s.int64(1)}; }, callID, h.ID);
  if (!st) return core::fail(core::wrap("read last answered probe", st.error()));
  // The climb starts one above the last answer and passes over skipped rungs. With probe 12
  // answered on rung 0 and rung 1 skipped, next.rung goes 1, then 2, and the parent stays 12. If
  // rung 2 was skipped as well it reaches 3 and there is nothing left. With no answer and rung 0
  // skipped, the result is rung 1 without a parent.
  NextRung next;
  if (answered) {
    next.rung = answered->second + 1;
    next.parentProbeID = answered->first;
  }
  while (skipped.contains(next.rung)) next.rung++;
  if (next.rung >= kTotalRungs) return std::optional<NextRung>{};
  return std::optional<NextRung>(next);
}

// The first open hypothesis that has progressed (an answer or a skipped rung) and has a rung left.
Result<std::optional<std::pair<Hypothesis, NextRung>>> hypothesisNeedingRung(sqlite::Conn& c, int64_t callID) {
  using Found = std::optional<std::pair<Hypothesis, NextRung>>;
  // The ids are collected first, so the reads for each hypothesis run after this query has
  // finished and not inside its row callback.
  std::vector<int64_t> ids;
  auto st = c.query(R"(
      SELECT h.id FROM hypotheses h WHERE h.call_id = ? AND h.status = 'open' AND EXISTS (
        SELECT 1 FROM probes p WHERE p.call_id = h.call_id AND p.hypothesis_id = h.id
          AND (p.status = 'answered' OR p.dismissed_reason = 'rung_skipped'))
      ORDER BY h.id ASC)",
                    [&](const sqlite::Stmt& s) { ids.push_back(s.int64(0)); }, callID);
  if (!st) return core::fail(core::wrap("list hypotheses", st.error()));
  for (int64_t id : ids) {
    auto h = TRY(readHypothesis(c, id));
    // The lowest id with a rung left wins. Score-settled hypotheses still have status 'open' and
    // pass the query above, so planNextRung is what filters them out. A read error ends the search
    // instead of moving on to the next id.
    if (auto next = TRY(planNextRung(c, callID, h))) return Found(std::pair{std::move(h), *next});
  }
  return Found{};
}

// The state for the first active probe; `h` is its hypothesis for a worker probe.
SuggestionState activeState(const Probe& p, const DeckContext& deck, const Hypothesis* h) {
  SuggestionState s;
  s.ProbeID = p.ID;
  s.Question = p.Text;
  s.Status = "active";
  // A custom question keeps hypothesis 0, rung 0 and an empty label, even if its row names a
  // hypothesis.
  if (isCustom(p)) {
    s.Goal = kYourQuestion;
  } else if (isOpening(p)) {
    s.HypothesisID = p.HypothesisID.value_or(0);
    s.Goal = deck.goalFor(p);
    s.RungLabel = "opening";
  } else {
    // The pointer is used unchecked: the caller must pass a hypothesis for every probe that is
    // neither custom nor opening.
    s.HypothesisID = h->ID;
    s.Goal = h->Text;
    s.RungIndex = p.RungIndex;
    s.RungLabel = rungLabel(p.RungIndex);
  }
  return s;
}

// Starts at index 1 because the front probe is the active question itself. The cap of 15 therefore
// counts only the questions behind it.
std::vector<SuggestionPreview> previews(sqlite::Conn& c, const std::vector<Probe>& probes, const DeckContext& deck) {
  std::vector<SuggestionPreview> out;
  for (size_t i = 1; i < probes.size() && out.size() < kMaxPreviews; i++) {
    const auto& p = probes[i];
    SuggestionPreview v{p.ID, {}, p.Text};
    if (isOpening(p)) {
      v.Goal = deck.goalFor(p);
    } else if (isCustom(p)) {
      v.Goal = kYourQuestion;
    } else {
      // A missing or unreadable hypothesis costs this preview its goal, not the whole suggestion.
      // The active probe is stricter: there a failed read is returned as an error.
      auto h = p.HypothesisID ? readHypothesis(c, *p.HypothesisID) : Result<Hypothesis>(core::fail(""));
      v.Goal = h ? h->Text : openingFallbackGoal(deck.language);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The last dismissed probe when the worker retired it as stale within the window and it has a hypothesis.
Result<std::optional<Probe>> recentStaleProbe(sqlite::Conn& c, int64_t callID, core::WallClock::time_point now) {
  std::optional<std::tuple<int64_t, std::optional<int64_t>, std::string, int64_t, std::string, std::string>> last;
  // Takes the latest dismissal whatever its reason and tests the reason afterwards. A later skip
  // or "not now" therefore hides an older stale retirement, even one still inside the window.
  auto st = c.query(
      "SELECT id, hypothesis_id, text, rung_index, COALESCE(dismissed_reason, ''), COALESCE(updated_at, '') "
      "FROM probes WHERE call_id = ? AND status = 'dismissed' ORDER BY updated_at DESC, id DESC LIMIT 1",
      [&](const sqlite::Stmt& s) {
        last.emplace(s.int64(0), s.isNull(1) ? std::nullopt : std::optional<int64_t>(s.int64(1)), s.text(2),
                     s.int64(3), s.text(4), s.text(5));
      },
      callID);
  if (!st) return core::fail(core::wrap("read last dismissed probe", st.error()));
  if (!last) return std::optional<Probe>{};
  auto& [id, hypothesisID, text, rung, reason, updatedAt] = *last;
  if (reason != "stale" || !hypothesisID) return std::optional<Probe>{};
  // A time that does not parse counts as recent.
  if (auto t = parseUTCTimestamp(updatedAt); t && now - *t > kStaleWindow) return std::optional<Probe>{};
  // Only the fields waitingState needs are filled in; the rest keep their defaults, so this is not
  // a complete record of the row.
  Probe p;
  p.ID = id;
  p.HypothesisID = hypothesisID;
  p.Text = text;
  p.RungIndex = rung;
  return std::optional<Probe>(std::move(p));
}

SuggestionState hypothesisState(const Hypothesis& h, int64_t rung, std::string status) {
  SuggestionState s;
  s.HypothesisID = h.ID;
  s.Goal = h.Text;
  s.RungIndex = rung;
  s.RungLabel = rungLabel(rung);
  s.Status = std::move(status);
  return s;
}

// Suggestion state when nothing is pending: a requested regeneration, a fresh
// stale retirement, or the next rung of a progressed hypothesis.
Result<SuggestionState> waitingState(sqlite::Conn& c, int64_t callID, core::WallClock::time_point now) {
  auto regen = c.queryValue<int64_t>("SELECT COALESCE(probe_regenerate_hypothesis_id, 0) FROM calls WHERE id = ?",
                                     callID);
  if (!regen) return core::fail(core::wrap("read pending probe regenerate", regen.error()));
  // A requested regeneration comes before everything else and is shown as loading on rung 0,
  // without a probe or question.
  if (*regen > 0) return hypothesisState(TRY(readHypothesis(c, *regen)), 0, "loading");

  // Within the window the retired question stays visible with its probe id, ahead of any next
  // rung. Once the window has passed, the same call falls through to loading or idle.
  if (auto stale = TRY(recentStaleProbe(c, callID, now))) {
    auto s = hypothesisState(TRY(readHypothesis(c, *stale->HypothesisID)), stale->RungIndex, "stale");
    s.ProbeID = stale->ID;
    s.Question = stale->Text;
    return s;
  }
  if (auto next = TRY(hypothesisNeedingRung(c, callID))) return hypothesisState(next->first, next->second.rung, "loading");
  return SuggestionState{};
}

}  // namespace

// Builds the state in three steps: find the active call, let the opening deck be put in place,
// then read the queue. The front probe becomes the question and the rest become previews; an empty
// queue is explained by waitingState. Having no active call is an idle state here, whereas
// ActOnSuggestion treats it as an error.
Result<SuggestionState> SQLiteStore::GetActiveSuggestion(const Context& ctx) {
  auto callID = TRY(withConn(ctx, [](sqlite::Conn& c) { return lookupActiveCall(c); }));
  if (!callID) return SuggestionState{};
  // Has to come before the probes are read, so that cards stored by this step appear in the same
  // response.
  TRY(ensureOpeningDeck(ctx, *callID));
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<SuggestionState> {
    auto probes = TRY(readActiveProbes(c, *callID));
    if (probes.empty()) return waitingState(c, *callID, clock().now());
    const auto& p = probes.front();
    auto deck = deckContext(c, *callID);
    std::optional<Hypothesis> hyp;
    if (!isCustom(p) && !isOpening(p)) {
      // activeState needs a hypothesis for a worker probe, so one without it yields the idle state
      // before the pointer could be used.
      if (!p.HypothesisID) return SuggestionState{};
      hyp = TRY(readHypothesis(c, *p.HypothesisID));
    }
    auto s = activeState(p, deck, hyp ? &*hyp : nullptr);
    s.Upcoming = previews(c, probes, deck);
    return s;
  });
}

namespace {

// Marks a probe as asked and retires its alternatives: the other wordings of its
// group, or else the other pending probes for its hypothesis.
Status commitProbeTx(sqlite::Conn& c, int64_t callID, std::string_view batchID, const Probe& p, std::string_view now) {
  auto batch = batchID.empty() ? std::optional<std::string>{} : std::optional<std::string>(batchID);
  // Committing does not change the status: the probe stays 'pending' and therefore remains the
  // active suggestion until it is answered or dismissed. An empty batch id is stored as NULL.
  TRY(wrapped("commit probe", c.exec("UPDATE probes SET committed_at = ?, committed_in_batch_id = ?, updated_at = ? "
                                     "WHERE id = ?",
                                     now, batch, now, p.ID)));
  // The text ends in "AND " so that each caller below appends exactly one condition. The order of
  // the placeholders must match the arguments: time, call, the probe to keep, then the group or
  // hypothesis.
  static const std::string dismiss = fmt::format(
      "UPDATE probes SET status = 'dismissed', dismissed_reason = 'researcher_asked', updated_at = ? "
      "WHERE call_id = ? AND status = 'pending' AND id <> ? AND {} AND ",
      kNoManualAnswerSQL);
  // A group takes precedence over the hypothesis. If probes 5 and 6 share a group and probe 7 has
  // the same hypothesis but another group, asking 5 dismisses 6 and leaves 7 pending.
  if (p.ProbeGroupID && !p.ProbeGroupID->empty()) {
    return wrapped("dismiss probe siblings",
                   c.exec(dismiss + "probe_group_id = ?", now, callID, p.ID, *p.ProbeGroupID));
  }
  if (p.HypothesisID) {
    return wrapped("dismiss hypothesis probe siblings",
                   c.exec(dismiss + "hypothesis_id = ?", now, callID, p.ID, *p.HypothesisID));
  }
  return core::ok();
}

Result<int64_t> countPending(sqlite::Conn& c, int64_t callID) {
  auto n = c.queryValue<int64_t>("SELECT COUNT(*) FROM probes WHERE call_id = ? AND status = 'pending'", callID);
  if (!n) return core::fail(core::wrap("count pending probes", n.error()));
  return *n;
}

}  // namespace

// The transaction keeps the asked mark and the dismissals together, so no reader finds a question
// asked with its alternatives half retired.
Status SQLiteStore::CommitProbe(const Context& ctx, int64_t callID, std::string_view batchID, const Probe& probe) {
  return inTx(ctx, "begin commit probe tx", "commit probe",
              [&](sqlite::Conn& c) { return commitProbeTx(c, callID, batchID, probe, now()); });
}

namespace {

// Commits a probe as asked after the call's latest batch.
Status commitProbeOnAsk(SQLiteStore& store, const Context& ctx, int64_t callID, const Probe& probe) {
  auto latest = store.withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    auto id = c.queryValue<std::string>(
        "SELECT id FROM batches WHERE call_id = ? ORDER BY created_at DESC, id DESC LIMIT 1", callID);
    if (!id) return core::fail(core::wrap("latest batch for call", id.error()));
    return *id;
  });
  if (!latest) return core::fail(latest.error());
  return store.CommitProbe(ctx, callID, *latest, probe);
}

Result<SuggestionActionResult> askProbe(SQLiteStore& store, const Context& ctx, int64_t callID, const Probe& p,
                                                     SuggestionActionResult r) {
  auto count = [&] { return store.withConn(ctx, [&](sqlite::Conn& c) { return countPending(c, callID); }); };
  auto before = TRY(count());
  TRY(commitProbeOnAsk(store, ctx, callID, p));
  auto after = TRY(count());
  // The asked probe stays pending, so the difference counts only the dismissed alternatives. Going
  // from 4 pending to 2 reports 2. With no alternatives the difference is 0 and 1 is reported for
  // the probe itself. The counts and the commit are separate steps, so a probe added in between
  // lowers the figure.
  r.RowsAffected = before - after > 0 ? before - after : 1;
  r.Committed = true;
  return r;
}

Result<SuggestionActionResult> skipProbe(SQLiteStore& store, const Context& ctx, int64_t callID, const Probe& p,
                                                      SuggestionActionResult r) {
  if (isCustom(p)) return core::fail("cannot skip custom question probe");
  // The dismissal and its rung marker are one unit, so the worker never plans past a
  // skipped rung without seeing the marker.
  TRY(store.inTx(ctx, "begin skip tx", "commit skip", [&](sqlite::Conn& c) -> Status {
    // One time serves both rows. The marker then ties with the dismissed probe on updated_at and,
    // having the higher id, sorts as the latest dismissal.
    auto now = store.now();
    auto n = c.exec("UPDATE probes SET status = 'dismissed', dismissed_reason = 'manual', updated_at = ? "
                    "WHERE id = ? AND status = 'pending'",
                    now, p.ID);
    if (!n) return core::fail(core::wrap("dismiss current probe for skip", n.error()));
    r.RowsAffected = *n;
    if (isOpening(p) || !p.HypothesisID) return core::ok();
    // Runs after the dismissal in the same transaction, so the skipped probe is no longer counted.
    // While another wording is pending, the hypothesis still has a question to offer and its rung
    // is not marked.
    auto remaining = c.queryValue<int64_t>(
        std::string("SELECT COUNT(*) FROM probes WHERE call_id = ? AND hypothesis_id = ? AND status = 'pending' AND ") +
            kNoManualAnswerSQL,
        callID, *p.HypothesisID);
    if (!remaining) return core::fail(core::wrap("count remaining probes", remaining.error()));
    if (*remaining > 0) return core::ok();
    // The marker is born dismissed, so it never enters the queue; planNextRung finds it by its
    // reason and rung. Skipping the last pending probe on rung 1 makes it plan rung 2.
    TRY(wrapped("insert skipped rung marker",
                c.exec("INSERT INTO probes (call_id, hypothesis_id, source, text, rationale, importance, rung_index, "
                       "variant_index, validation_status, status, dismissed_reason, created_at, updated_at) "
                       "VALUES (?, ?, 'system', '[rung skipped]', '', 0, ?, 0, 'valid', 'dismissed', 'rung_skipped', "
                       "?, ?)",
                       callID, *p.HypothesisID, p.RungIndex, now, now)));
    r.RowsAffected++;
    return core::ok();
  }));
  return r;
}

Result<SuggestionActionResult> answerProbe(SQLiteStore& store, const Context& ctx, int64_t callID, const Probe& p,
                                                        SuggestionActionResult r) {
  // An answer implies the question was asked, so an uncommitted probe is committed first. That is
  // a transaction of its own: if the next one fails, the probe stays marked as asked.
  if (!r.Committed) {
    TRY(commitProbeOnAsk(store, ctx, callID, p));
    r.Committed = true;
  }
  // The manual answer and the empty batch that wakes the worker are one unit.
  TRY(store.inTx(ctx, "begin manual answer tx", "commit manual answer", [&](sqlite::Conn& c) -> Status {
    auto now = store.now();
    // The conditions make a repeated press harmless: once manual_answer_at is set no row matches,
    // the first time is kept and no second batch is inserted.
    auto n = c.exec("UPDATE probes SET manual_answer_at = ?, updated_at = ? WHERE id = ? AND status = 'pending' "
                    "AND COALESCE(committed_at, '') <> '' AND COALESCE(manual_answer_at, '') = ''",
                    now, now, p.ID);
    if (!n) return core::fail(core::wrap("mark manual answer", n.error()));
    r.RowsAffected = *n;
    if (*n == 0) return core::ok();
    auto id = randomBatchID();
    if (!id) return core::fail(core::wrap("insert manual answer trigger batch", id.error()));
    // The 'manual_answer' source also keeps this textless row out of the transcript search
    // indexes, whose triggers test for that exact value.
    return wrapped("insert manual answer trigger batch",
                   c.exec("INSERT INTO batches (id, text, call_id, speaker_role, speaker_source, created_at) "
                          "VALUES (?, '', ?, 'unknown', 'manual_answer', ?)",
                          *id, callID, now));
  }));
  r.Eligible = true;
  return r;
}

}  // namespace

// Checks the action's name before touching the database. "not_now" and "skip_intro" are bulk
// updates that name no probe in the result. The others act on the front of the same queue
// GetActiveSuggestion reads.
Result<SuggestionActionResult> SQLiteStore::ActOnSuggestion(const Context& ctx, std::string_view action) {
  SuggestionActionResult r;
  r.Action = core::toLower(core::trimView(action));
  if (r.Action != "ask" && r.Action != "skip" && r.Action != "answered" && r.Action != "not_now" &&
      r.Action != "skip_intro")
    return core::failf("unknown suggestion action {}", core::quote(action));
  auto callID = TRY(withConn(ctx, [](sqlite::Conn& c) { return requireActiveCall(c); }));

  if (r.Action == "not_now" || r.Action == "skip_intro") {
    bool notNow = r.Action == "not_now";
    auto n = withConn(ctx, [&](sqlite::Conn& c) {
      static const std::string notNowSQL = fmt::format(
          "UPDATE probes SET status = 'dismissed', dismissed_reason = 'not_now', updated_at = ? "
          "WHERE call_id = ? AND status = 'pending' AND {}",
          kNoManualAnswerSQL);
      // Tests the rationale in SQL, trimming blanks, tabs and line breaks and ignoring case, so
      // "\n Opening: intro" matches.
      static const std::string skipIntroSQL = fmt::format(
          "UPDATE probes SET status = 'dismissed', dismissed_reason = 'skip_intro', updated_at = ? "
          "WHERE call_id = ? AND status = 'pending' AND {} "
          "AND LOWER(TRIM(rationale, ' ' || char(9, 10, 13))) LIKE 'opening%'",
          kNoManualAnswerSQL);
      return c.exec(notNow ? notNowSQL : skipIntroSQL, now(), callID);
    });
    if (!n) return core::fail(core::wrap(notNow ? "dismiss probes for not_now" : "skip intro", n.error()));
    r.RowsAffected = *n;
    return r;
  }

  auto probes = TRY(withConn(ctx, [&](sqlite::Conn& c) { return readActiveProbes(c, callID); }));
  if (probes.empty()) {
    // Only "ask" needs a question to exist. "skip" and "answered" on an empty queue succeed with
    // zero rows affected.
    if (r.Action == "ask") return core::fail("no active suggestion");
    return r;
  }
  const Probe p = probes.front();
  r.ProbeID = p.ID;
  r.Committed = p.committed();
  if (r.Action == "ask") return askProbe(*this, ctx, callID, p, r);
  if (r.Action == "skip") return skipProbe(*this, ctx, callID, p, r);
  return answerProbe(*this, ctx, callID, p, r);
}

}  // namespace storage
