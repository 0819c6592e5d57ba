/*
 * Checks which question the store offers during a live call and how researcher actions change the
 * probes behind it. The Ladder fixture opens a project and a live call on a fake clock; starting
 * the call seeds an opening deck, and worker commands add hypotheses and probes to the same
 * database file. Tests then poll the state, act on it, and compare the result with raw probe
 * columns. The deck comes ahead of worker probes, so tests about rungs retire it first. A manual
 * answer takes two steps: the store marks the probe, and the worker's next tick closes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "store_fixture.hpp"
#include "worker_standin.hpp"

using namespace storetest;
using core::Json;
using ::testing::ElementsAre;

namespace {

const core::Context& ctx = bg();

// Members are built in the order declared, and the store receives the clock's address, so the
// clock has to stay above the database.
struct Ladder {
  // The clock starts at a fixed time and moves only when a test advances it, so times written by
  // the store can be compared for equality with at(0).
  core::FakeClock clock{core::WallClock::time_point(std::chrono::seconds(1'800'000'000))};
  TempStore db{storage::OpenOptions{&clock}};
  int64_t project = 0, call = 0;

  // The name and language must be settled before startCall, because the deck is seeded from them
  // at that moment. The default name yields the plain deck of 8 cards; a real name such as
  // "Payroll" adds two topic cards.
  explicit Ladder(const std::string& name = "Untitled project", const std::string& lang = "en") {
    project = db.project(name);
    call = db.startCall(project, lang);
  }
  // Counts back from the clock's current time, so the same argument gives a later timestamp once
  // the clock has been advanced.
  std::string at(int secondsAgo) { return storage::utcTimestamp(clock.now() - std::chrono::seconds(secondsAgo)); }
  // Retires the opening deck the way the researcher does, so the worker's rungs come next.
  void skipIntro() { ASSERT_TRUE(db->ActOnSuggestion(ctx, "skip_intro")); }
  // Takes the fields by value, so filling in the operation, the call and a default text leaves the
  // caller's object alone. That default text later shows up as the goal of the hypothesis's cards.
  int64_t hypothesis(Json fields = {}) {
    fields["op"] = "hypothesis";
    fields["call"] = call;
    if (!fields.contains("text")) fields["text"] = "Exports are manual";
    return workerInsert(db.path(), fields);
  }
  int64_t probe(Json fields) {
    fields["op"] = "probe";
    fields["call"] = call;
    return workerInsert(db.path(), fields);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test is marked as failed and carries on with a default state.
  storage::SuggestionState state() {
    auto s = db->GetActiveSuggestion(ctx);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(storage::SuggestionState{});
  }
  storage::SuggestionActionResult act(const std::string& action) {
    auto r = db->ActOnSuggestion(ctx, action);
    EXPECT_TRUE(r) << action << ": " << r.error().message();
    return r.value_or(storage::SuggestionActionResult{});
  }
  // The column name is joined into the SQL since names cannot be bound as parameters. NULL comes
  // back as an empty string, so "not set" and "empty" look the same here.
  std::string probeColumn(int64_t id, const std::string& col) {
    return db.query<std::string>("SELECT COALESCE(" + col + ", '') FROM probes WHERE id = ?", id);
  }
  // The condition is pasted in as SQL, so passing "1" counts all probes of the call whatever their
  // status.
  int64_t count(const std::string& where) {
    return db.query("SELECT COUNT(*) FROM probes WHERE call_id = ? AND " + where, call);
  }
};

TEST(OpeningDeck, NewLiveCallGetsTheEnglishDeck) {
  Ladder l;
  std::vector<double> importance;
  std::vector<int64_t> variants;
  // Read before the first poll, which shows that starting the call seeds the deck.
  l.db.exec([&](storage::sqlite::Conn& c) {
    return c.query("SELECT importance, variant_index FROM probes WHERE call_id = ? AND status = 'pending' "
                   "AND rationale = 'opening' AND hypothesis_id IS NULL AND source = 'system' ORDER BY id",
                   [&](const storage::sqlite::Stmt& s) {
                     importance.push_back(s.real(0));
                     variants.push_back(s.int64(1));
                   },
                   l.call);
  });
  ASSERT_EQ(importance.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    // Importance drops by 0.01 per card, from 0.90 for the first to 0.83 for the eighth, so
    // ranking by importance keeps the deck's order.
    EXPECT_NEAR(importance[i], 0.9 - 0.01 * i, 1e-9);
    EXPECT_EQ(variants[i], int64_t(i));
  }
  auto s = l.state();
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.Goal, "This week");
  EXPECT_EQ(s.Question, "What's eating most of your time this week?");
  EXPECT_EQ(s.RungLabel, "opening");
  EXPECT_EQ(s.TotalRungs, 3);
  // Eight cards minus the one being shown leaves seven previews.
  ASSERT_EQ(s.Upcoming.size(), 7u);
  EXPECT_EQ(s.Upcoming[0].Goal, "Yesterday");

  // Polling again seeds nothing new.
  l.state();
  EXPECT_EQ(l.count("1"), 8);

  Json j = s;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("hypothesisId", "probeId", "goal", "question", "rungIndex", "totalRungs", "rungLabel",
                                "status", "upcoming"));
}

// The language is given with spaces and in capitals to check that it is normalised before a deck
// is picked.
TEST(OpeningDeck, RussianTopicDeckAndRename) {
  Ladder l("Payroll", " RU ");
  EXPECT_EQ(l.count("status = 'pending'"), 10);
  auto s = l.state();
  EXPECT_EQ(s.Goal, "Тема");
  EXPECT_EQ(s.Question, "Что в Payroll сейчас бесит сильнее всего?");
  EXPECT_EQ(s.Upcoming[0].Goal, "Порог");
  EXPECT_EQ(s.Upcoming[0].Question, "Когда Payroll последний раз помешал сделать что-то другое?");

  ASSERT_TRUE(l.db->UpdateResearchBatchName(ctx, l.project, "Billing"));
  // Polled before counting, so any cards that a poll might add would show in the numbers. The two
  // topic cards naming the old project are retired, which leaves 10 - 2 = 8 and moves a general
  // card to the front.
  s = l.state();
  EXPECT_EQ(l.count("dismissed_reason = 'replaced_opening'"), 2);
  EXPECT_EQ(l.count("status = 'pending'"), 8);  // not replaced while other cards are pending
  EXPECT_EQ(s.Goal, "Неделя");
}

TEST(OpeningDeck, RecordingOnlyAndLanguageVariants) {
  TempStore db;
  auto project = db.project("Payroll");
  auto rec = db->StartRecordingCall(ctx, project);
  ASSERT_TRUE(rec);
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM probes WHERE call_id = ?", *rec), 0);
  // Polling while a recording-only call is active does not seed it either.
  auto s = db->GetActiveSuggestion(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "idle");
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM probes WHERE call_id = ?", *rec), 0);

  // A region suffix does not matter, so "ru-RU" gets the Russian deck, while an unsupported or
  // empty language falls back to English.
  struct Case {
    const char* lang;
    const char* firstGoal;
  } cases[] = {{"ru-RU", "Тема"}, {"en", "Topic"}, {"de", "Topic"}, {"", "Topic"}};
  for (auto& c : cases) {
    auto deck = storage::openingDeck(c.lang, "Payroll");
    ASSERT_EQ(deck.size(), 10u);
    EXPECT_EQ(deck[0].Goal, c.firstGoal) << c.lang;
  }
  // Without a topic the two topic cards are left out, so 10 becomes 8.
  EXPECT_EQ(storage::openingDeck("en", "").size(), 8u);
  // Either argument is enough to mark an opening probe: the first by how it begins, the second by
  // its whole value. Outer spaces and letter case are ignored in both.
  EXPECT_TRUE(storage::isOpeningProbe("  Opening: warm-up", "system"));
  EXPECT_TRUE(storage::isOpeningProbe("", " OPENING "));
  EXPECT_FALSE(storage::isOpeningProbe("rung 0", "system"));
}

TEST(OpeningDeck, SkipIntroKeepsTheDeckAway) {
  Ladder l;
  auto r = l.act("skip_intro");
  EXPECT_EQ(r.RowsAffected, 8);
  EXPECT_EQ(l.count("dismissed_reason = 'skip_intro'"), 8);
  // An empty ladder must not bring the deck back: polling after the skip finds nothing to show and
  // seeds nothing.
  EXPECT_EQ(l.state().Status, "idle");
  EXPECT_EQ(l.count("status = 'pending'"), 0);

  // A worker probe comes and goes; the deck still stays away.
  auto h = l.hypothesis();
  auto p = l.probe({{"text", "How do you export?"}, {"hypothesis", h}});
  EXPECT_EQ(l.state().ProbeID, p);
  l.act("not_now");
  EXPECT_EQ(l.state().Status, "idle");
  EXPECT_EQ(l.count("status = 'pending'"), 0);
}

TEST(Actions, NormalisationAndRefusals) {
  Ladder l;
  auto unknown = l.db->ActOnSuggestion(ctx, "later");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown suggestion action \"later\"");

  // The action is trimmed and lower-cased before it is matched, and the result carries the
  // normalised form.
  auto r = l.act(" Not_Now ");
  EXPECT_EQ(r.Action, "not_now");
  EXPECT_EQ(r.RowsAffected, 8);
  EXPECT_EQ(l.count("dismissed_reason = 'not_now'"), 8);

  // With no card on screen, asking is an error, while skipping or answering succeeds and reports
  // that nothing changed.
  auto ask = l.db->ActOnSuggestion(ctx, "ask");
  ASSERT_FALSE(ask);
  EXPECT_EQ(ask.error().message(), "no active suggestion");
  for (auto action : {"skip", "answered"}) {
    auto empty = l.act(action);
    EXPECT_EQ(empty.ProbeID, 0) << action;
    EXPECT_EQ(empty.RowsAffected, 0) << action;
  }

  // The researcher's own question is shown under a fixed goal and refuses to be skipped.
  l.probe({{"text", "my own question"}, {"source", "custom"}, {"committed", true}});
  auto s = l.state();
  EXPECT_EQ(s.Goal, "Your question");
  auto skip = l.db->ActOnSuggestion(ctx, "skip");
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().message(), "cannot skip custom question probe");

  ASSERT_TRUE(l.db->FinalizeActiveCall(ctx));
  // Once the call has ended, acting fails with a specific error that callers can test for, whereas
  // polling just reports idle.
  auto none = l.db->ActOnSuggestion(ctx, "not_now");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::is(none.error(), storage::ErrNoActiveCall()));
  EXPECT_EQ(l.state().Status, "idle");
}

TEST(Actions, AskCommitsAndRetiresSiblings) {
  Ladder l;
  // Gives the call a batch for the ask to attach to; its id is expected in committed_in_batch_id
  // below.
  l.db.exec([&](storage::sqlite::Conn& c) {
    return c.exec("INSERT INTO batches (id, text, call_id, created_at) VALUES ('b_00000000000000aa', 'hi', ?, ?)",
                  l.call, l.at(5));
  });
  auto first = l.state().ProbeID;
  auto r = l.act("ask");
  EXPECT_EQ(r.RowsAffected, 1);  // nothing dismissed: opening cards have no group and no hypothesis
  EXPECT_TRUE(r.Committed);
  // Asking commits a card without closing it, so it stays pending and the count of pending cards
  // is still 8.
  EXPECT_EQ(l.probeColumn(first, "status"), "pending");
  EXPECT_EQ(l.probeColumn(first, "committed_in_batch_id"), "b_00000000000000aa");
  EXPECT_EQ(l.probeColumn(first, "committed_at"), l.at(0));
  EXPECT_EQ(l.count("status = 'pending'"), 8);

  l.skipIntro();
  auto h = l.hypothesis();
  // Three variants share group G and a fourth probe of the same hypothesis sits in group H. Asking
  // g0 retires g1 and g2 but not the one in H: for a grouped probe, the group sets the limit.
  auto g0 = l.probe({{"text", "g0"}, {"hypothesis", h}, {"group", "G"}});
  auto g1 = l.probe({{"text", "g1"}, {"hypothesis", h}, {"group", "G"}, {"variant", 1}});
  auto g2 = l.probe({{"text", "g2"}, {"hypothesis", h}, {"group", "G"}, {"variant", 2}});
  auto lone = l.probe({{"text", "other group"}, {"hypothesis", h}, {"group", "H"}});
  r = l.act("ask");
  EXPECT_EQ(r.ProbeID, g0);
  // The 2 stands for the two retired siblings; the committed probe is not added on top.
  EXPECT_EQ(r.RowsAffected, 2);
  for (auto id : {g1, g2}) EXPECT_EQ(l.probeColumn(id, "dismissed_reason"), "researcher_asked");
  EXPECT_EQ(l.probeColumn(lone, "status"), "pending");
}

TEST(Actions, AnsweredCommitsMarksAndWakesTheWorker) {
  Ladder l;
  l.skipIntro();
  auto h = l.hypothesis();
  auto p0 = l.probe({{"text", "How do you export?"}, {"hypothesis", h}});
  // Placed in another group to show that p0, which has none, retires across the whole hypothesis.
  auto p1 = l.probe({{"text", "Who exports?"}, {"hypothesis", h}, {"group", "other"}});

  auto r = l.act("answered");
  EXPECT_EQ(r.ProbeID, p0);
  EXPECT_EQ(r.RowsAffected, 1);
  EXPECT_TRUE(r.Committed);
  EXPECT_TRUE(r.Eligible);
  EXPECT_NE(l.probeColumn(p0, "committed_at"), "");
  EXPECT_NE(l.probeColumn(p0, "manual_answer_at"), "");
  // Committing p0 (no group) retired the other probe of its hypothesis.
  EXPECT_EQ(l.probeColumn(p1, "dismissed_reason"), "researcher_asked");
  // The answer also inserts an empty batch with this source, which gives the worker something to
  // consume on its next tick.
  EXPECT_EQ(l.db.query("SELECT COUNT(*) FROM batches WHERE call_id = ? AND text = '' AND speaker_role = 'unknown' "
                       "AND speaker_source = 'manual_answer'",
                       l.call),
            1);
  // p1 has been dismissed, and p0 is already off the active list even though the worker has not
  // closed its answer yet.
  auto active = l.db->GetActiveProbes(ctx);
  EXPECT_TRUE(active->empty());

  // The worker consumes the trigger batch and closes the answer; the ladder asks for the next rung.
  auto tick = runWorker(l.db.path(), {{{"op", "tick"}, {"call", l.call}}});
  EXPECT_EQ(tick[0]["answered"], 1);
  EXPECT_EQ(tick[0]["consumed"], 1);
  // With rung 0 answered and no probe for rung 1 in place, the ladder reports loading for that
  // next rung.
  auto s = l.state();
  EXPECT_EQ(s.Status, "loading");
  EXPECT_EQ(s.HypothesisID, h);
  EXPECT_EQ(s.RungIndex, 1);
  EXPECT_EQ(s.RungLabel, "deepen");
}

// A manual answer waits for the worker's next tick; retiring probes in bulk before
// then must not drop it.
TEST(Actions, BulkDismissalsKeepManualAnswersForTheWorker) {
  using Retire = std::function<void(Ladder&, int64_t hypothesis)>;
  // Each row is one way of retiring many probes at once; all of them have to spare a probe that
  // carries a manual answer.
  struct Case {
    const char* name;
    Retire retire;
  } cases[] = {
      {"not_now", [](Ladder& l, int64_t) { l.act("not_now"); }},
      {"skip_intro", [](Ladder& l, int64_t) { l.act("skip_intro"); }},
      {"dismiss all", [](Ladder& l, int64_t) { ASSERT_TRUE(l.db->DismissActiveProbe(ctx, 0)); }},
      {"regenerate", [](Ladder& l, int64_t h) { ASSERT_TRUE(l.db->RegenerateProbeVariants(ctx, h)); }},
  };
  for (auto& c : cases) {
    Ladder l;
    auto opening = l.state().ProbeID;
    l.act("answered");  // the first opening card
    // The commands run as one batch in which "$0" stands for the id returned by the first, so both
    // probes attach to the new hypothesis.
    auto ids = runWorker(l.db.path(), {{{"op", "hypothesis"}, {"call", l.call}, {"text", "H"}},
                                       {{"op", "probe"}, {"call", l.call}, {"hypothesis", "$0"},
                                        {"text", "answered by hand"}, {"committed", true}},
                                       {{"op", "probe"}, {"call", l.call}, {"hypothesis", "$0"}, {"text", "still open"}}});
    auto h = ids[0].get<int64_t>(), p = ids[1].get<int64_t>(), other = ids[2].get<int64_t>();
    // The mark is written directly so that the test does not depend on this probe being the one on
    // screen.
    l.db.exec([&](storage::sqlite::Conn& conn) {
      return conn.exec("UPDATE probes SET manual_answer_at = ? WHERE id = ?", l.at(0), p);
    });
    c.retire(l, h);
    EXPECT_EQ(l.probeColumn(opening, "status"), "pending") << c.name;
    EXPECT_EQ(l.probeColumn(p, "status"), "pending") << c.name;
    auto tick = runWorker(l.db.path(), {{{"op", "tick"}, {"call", l.call}}});
    // The two answers are the opening card answered through the action and the probe marked by
    // hand.
    EXPECT_EQ(tick[0]["answered"], 2) << c.name;
    // Skipping the intro retires opening cards alone, so the unanswered worker probe survives it;
    // the other three ways dismiss that probe.
    EXPECT_EQ(l.probeColumn(other, "status"), std::string(c.name) == "skip_intro" ? "pending" : "dismissed") << c.name;
  }
}

TEST(Actions, AnsweredTwiceMovesToTheNextProbe) {
  Ladder l;
  auto first = l.state().ProbeID;
  // Noted before acting: the first preview should become the card that the second answer lands on.
  auto second = l.state().Upcoming.at(0).ProbeID;
  EXPECT_EQ(l.act("answered").ProbeID, first);
  EXPECT_EQ(l.act("answered").ProbeID, second);
  // Every answer adds its own trigger batch, so two answers leave two.
  EXPECT_EQ(l.db.query("SELECT COUNT(*) FROM batches WHERE speaker_source = 'manual_answer'"), 2);
}

TEST(Ladder, SkippedRungIsSteppedOver) {
  Ladder l;
  l.skipIntro();
  auto h = l.hypothesis();
  auto r0 = l.probe({{"text", "rung 0"}, {"hypothesis", h}});
  // The worker closes rung 0 here, which is what lets the ladder move on to rung 1.
  runWorker(l.db.path(), {{{"op", "answer"}, {"probe", r0}}});
  EXPECT_EQ(l.state().RungLabel, "deepen");

  auto r1 = l.probe({{"text", "rung 1"}, {"hypothesis", h}, {"rung", 1}, {"parent", r0}});
  auto s = l.state();
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.ProbeID, r1);
  EXPECT_EQ(s.RungIndex, 1);
  EXPECT_EQ(s.Goal, "Exports are manual");

  auto r = l.act("skip");
  // Two rows change: r1 is dismissed, and a placeholder for rung 1 is inserted. The placeholder
  // marks the rung as passed, so the ladder goes on to rung 2 and does not ask for rung 1 again.
  EXPECT_EQ(r.RowsAffected, 2);
  EXPECT_EQ(l.probeColumn(r1, "dismissed_reason"), "manual");
  EXPECT_EQ(l.count("dismissed_reason = 'rung_skipped' AND rung_index = 1 AND text = '[rung skipped]'"), 1);
  s = l.state();
  EXPECT_EQ(s.Status, "loading");
  EXPECT_EQ(s.HypothesisID, h);
  EXPECT_EQ(s.RungIndex, 2);
  EXPECT_EQ(s.RungLabel, "confirm");
}

TEST(Ladder, SettledHypothesesGetNoNextRung) {
  // A strong score in either direction settles a hypothesis, provided there is enough evidence:
  // 0.75 with two pieces is settled, with one it is not. The status is "open" in all rows, so it
  // cannot be what makes the difference.
  struct Case {
    double score;
    int evidence;
    const char* status;
    const char* want;
  } cases[] = {
      {0.75, 2, "open", "idle"},
      {0.75, 1, "open", "loading"},
      {-0.7, 3, "open", "idle"},
      {0.1, 0, "open", "loading"},
  };
  for (auto& c : cases) {
    Ladder l;
    l.skipIntro();
    // "$0" and "$1" refer to the hypothesis and probe created earlier in the same run. Rung 0 has
    // to be answered, or there would be no next rung to withhold.
    runWorker(l.db.path(), {{{"op", "hypothesis"}, {"call", l.call}, {"text", "H"}, {"score", c.score},
                             {"evidenceCount", c.evidence}, {"status", c.status}},
                            {{"op", "probe"}, {"call", l.call}, {"hypothesis", "$0"}, {"text", "rung 0"}},
                            {{"op", "answer"}, {"probe", "$1"}}});
    EXPECT_EQ(l.state().Status, c.want) << c.score << " " << c.evidence;
  }
}

TEST(Ladder, LoadingForRegenerateAndStaleAfterRetirement) {
  Ladder l;
  l.skipIntro();
  l.clock.advance(std::chrono::minutes(5));  // the intro's dismissals are older than the stale retirements below
  auto h = l.hypothesis();
  auto p = l.probe({{"text", "first wording"}, {"hypothesis", h}, {"rung", 1}});
  ASSERT_TRUE(l.db->RegenerateProbeVariants(ctx, h));
  // The retired probe stood on rung 1, yet loading is reported for rung 0, since no rung of this
  // hypothesis has been answered.
  auto s = l.state();
  EXPECT_EQ(s.Status, "loading");
  EXPECT_EQ(s.RungIndex, 0);
  EXPECT_EQ(s.RungLabel, "open");
  // Clears the pending regenerate request; while it stands, the ladder reports loading, and the
  // stale and idle cases below could not appear.
  l.db.exec([&](storage::sqlite::Conn& c) { return c.exec("UPDATE calls SET probe_regenerate_hypothesis_id = NULL"); });

  // A stale retirement is shown for up to 90 seconds, with 90 itself included and 91 too old. A
  // time that cannot be parsed counts as recent.
  struct Case {
    std::string at;
    const char* want;
  } cases[] = {{l.at(90), "stale"}, {l.at(91), "idle"}, {"not a time", "stale"}};
  for (auto& c : cases) {
    runWorker(l.db.path(), {{{"op", "dismiss"}, {"probe", p}, {"reason", "stale"}, {"at", c.at}}});
    s = l.state();
    EXPECT_EQ(s.Status, c.want) << c.at;
    // A stale state still carries the retired probe's id, wording and rung, so the last question
    // stays readable.
    if (s.Status == "stale") {
      EXPECT_EQ(s.ProbeID, p);
      EXPECT_EQ(s.Question, "first wording");
      EXPECT_EQ(s.RungLabel, "deepen");
    }
  }
}

TEST(Ladder, PreviewsStopAtFifteen) {
  Ladder l;
  l.skipIntro();
  auto h = l.hypothesis();
  std::vector<Json> cmds;
  // The 17 probes make one current card and 16 further candidates, and the probe without a
  // hypothesis adds one more, so the list is cut at 15.
  for (int i = 0; i < 17; i++)
    cmds.push_back({{"op", "probe"}, {"call", l.call}, {"hypothesis", h}, {"text", fmt::format("q{}", i)}});
  cmds.push_back({{"op", "probe"}, {"call", l.call}, {"text", "no hypothesis"}});
  runWorker(l.db.path(), cmds);
  auto s = l.state();
  EXPECT_EQ(s.Question, "q0");
  ASSERT_EQ(s.Upcoming.size(), 15u);
  EXPECT_EQ(s.Upcoming[0].Goal, "Exports are manual");
}

TEST(Ladder, WorkerProbeWithoutHypothesisLeadsToIdleAndFallbackGoal) {
  Ladder l("Untitled project", "ru");
  l.skipIntro();
  l.probe({{"text", "orphan"}});
  l.probe({{"text", "another orphan"}});
  // Two probes are pending, but a worker probe without a hypothesis is not offered as the current
  // card.
  auto s = l.state();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.ProbeID, 0);
  // In previews a probe without hypothesis gets the fallback goal.
  auto custom = l.probe({{"text", "mine"}, {"source", "custom"}, {"committed", true}});
  // The committed custom question becomes the current card, and the two orphans now appear as its
  // previews. Their fallback goal is in Russian, following the call's language.
  s = l.state();
  EXPECT_EQ(s.ProbeID, custom);
  ASSERT_EQ(s.Upcoming.size(), 2u);
  EXPECT_EQ(s.Upcoming[0].Goal, "Разминка");
}

}  // namespace
