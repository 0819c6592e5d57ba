// The session auto-tuner's rules on a timeline given in seconds since the
// tuner started: windows, thresholds, cool-down, drift limits, level warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stt/auto_tuner.hpp"

namespace {

using namespace std::chrono_literals;
using stt::Adjustment;
using stt::SessionAutoTuner;
using stt::TuneParams;

// Every test time is an offset from this fixed instant, so nothing depends on the real clock. It
// is 2023-11-14T22:13:20Z, which the record test expects in its "at" text.
const SessionAutoTuner::TimePoint t0{std::chrono::seconds(1'700'000'000)};

SessionAutoTuner::TimePoint at(double seconds) {
  return t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

// The values are passed by position, so their order must match the members of TuneParams. The
// default model is one whose confidence the tuner may raise; pass another model to test the
// opposite.
TuneParams params(int minMs, int maxMs, double conf, int speakers,
                  std::string model = "universal-streaming-multilingual") {
  return TuneParams{minMs, maxMs, conf, speakers, std::move(model)};
}

// Drift is measured against the baseline, not the current values. Without an explicit baseline
// both are equal, so a test starts with no drift and the limit stays out of its way.
struct Tuner {
  SessionAutoTuner tuner;
  explicit Tuner(TuneParams current, std::optional<TuneParams> baseline = std::nullopt) : tuner(current, t0) {
    tuner.SetBaseline(baseline.value_or(current));
  }
  // With the default speaker every line carries the same label, so the speaker flip rule cannot
  // fire in tests about other rules.
  std::optional<Adjustment> commit(double t, std::string text, std::string speaker = "A") {
    return tuner.ObserveEvent("committed", text, speaker, at(t));
  }
  // Committed lines at the given times; the adjustments they produced, by time.
  std::vector<std::pair<double, Adjustment>> commits(std::initializer_list<double> times, std::string text = "ten chars!") {
    std::vector<std::pair<double, Adjustment>> out;
    for (double t : times)
      if (auto adj = commit(t, text)) out.emplace_back(t, *adj);
    return out;
  }
};

// The fourth short line completes the pattern. Each step adds 100 ms to the minimum silence and
// 0.05 to the confidence: 450 and 0.55 become 550 and 0.6, then 650 and 0.65.
TEST(AutoTunerShortCommits, TwoAdjustmentsAtLeast180sApartThenNoMore) {
  Tuner t(params(450, 1500, 0.55, 0));
  auto first = t.commits({100, 102, 104, 106});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, 106);
  EXPECT_EQ(first[0].second.Reason, "rapid_short_commits");
  EXPECT_EQ(first[0].second.Message, "STT tuned: longer pauses (rapid line splits detected)");
  EXPECT_EQ(first[0].second.Before.MinTurnSilenceMs, 450);
  EXPECT_EQ(first[0].second.After.MinTurnSilenceMs, 550);
  EXPECT_DOUBLE_EQ(first[0].second.After.EOTConfidence, 0.6);
  EXPECT_EQ(first[0].second.After.MaxTurnSilenceMs, 1500);
  EXPECT_EQ(first[0].second.After.MaxSpeakers, 0);

  EXPECT_TRUE(t.commits({166, 168, 170, 172}).empty()) << "cool-down";
  // The first adjustment came at 106, so 285 is 179 s later and still refused, while 286 is
  // exactly 180 s later and accepted.
  EXPECT_TRUE(t.commits({280, 282, 284, 285}).empty()) << "up to 179 s after the first";
  auto second = t.commits({286});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].first, 286) << "180 s after the first, with four short lines in the window";
  EXPECT_EQ(second[0].second.After.MinTurnSilenceMs, 650);
  EXPECT_DOUBLE_EQ(second[0].second.After.EOTConfidence, 0.65);

  // Both bursts lie well past the cool-down, and a third step to 750 ms and 0.70 would stay within
  // the drift limits, so only the cap on adjustments can refuse them.
  EXPECT_TRUE(t.commits({600, 602, 604, 606, 900, 902, 904, 906}).empty()) << "at most two per session";
  EXPECT_EQ(t.tuner.params().MinTurnSilenceMs, 650);
}

TEST(AutoTunerShortCommits, PatternBoundaries) {
  // Each of these characters takes two bytes in UTF-8, so the text is 60 bytes long but 30 code
  // points. It counts as short only if the tuner measures code points.
  std::string twoByteChars;
  for (int i = 0; i < 30; ++i) twoByteChars += "é";
  struct Case {
    const char* name;
    std::vector<double> times;
    std::string text;
    // Zero can serve as the marker because no case expects an adjustment at time 0.
    double adjustsAt;  // 0: never
  } cases[] = {
      {"quiet first 90 s", {30, 32, 34, 36}, "ten chars!", 0},
      {"a gap of 4.5 s", {100, 102, 106.5, 108.5}, "ten chars!", 0},
      {"gaps of exactly 4 s", {100, 104, 108, 112}, "ten chars!", 112},
      {"31 characters is not short", {100, 101, 102, 103}, std::string(31, 'x'), 0},
      {"30 characters is short", {100, 101, 102, 103}, std::string(30, 'x'), 103},
      {"30 code points of two bytes each", {100, 101, 102, 103}, twoByteChars, 103},
      {"a long gap counts until it is 45 s old",
       {100, 110, 114, 118, 122, 126, 130, 134, 138, 142, 146}, "ten chars!", 146},
  };
  // A new tuner for each case keeps the cool-down and the cap from carrying over. In the last case
  // the 10 s gap after the line at 100 spoils the pattern: at 142 that line is 42 s old and still
  // counts, at 146 it is 46 s old and gone, leaving only gaps of 4 s.
  for (const auto& c : cases) {
    Tuner t(params(450, 1500, 0.55, 0));
    std::vector<double> when;
    for (double time : c.times)
      if (t.commit(time, c.text)) when.push_back(time);
    // Comparing the whole list of times also catches an adjustment that comes too early or more
    // than once.
    EXPECT_EQ(when, c.adjustsAt ? std::vector<double>{c.adjustsAt} : std::vector<double>{}) << c.name;
  }
}

TEST(AutoTunerShortCommits, RefusalsStartNoCoolDown) {
  // Refused in the quiet start: the same pattern later is accepted at once.
  Tuner early(params(450, 1500, 0.55, 0));
  EXPECT_TRUE(early.commits({30, 32, 34, 36}).empty());
  // The accepted line at 106 is only 70 s after the refused one at 36, so a cool-down started by
  // the refusal would have blocked it.
  EXPECT_EQ(early.commits({100, 102, 104, 106}).size(), 1u);

  // Nothing to change (minimum at its ceiling, confidence unset): refused, and a
  // speaker flip right after still adjusts.
  Tuner stuck(params(1200, 1500, 0, 2));
  EXPECT_TRUE(stuck.commits({100, 102, 104, 106}).empty());
  // The labels A, B, A at 107, 108 and 109 form the flip. The rapid pattern is still present at
  // 109, but as it has nothing to change it does not keep the flip rule from adjusting.
  EXPECT_FALSE(stuck.commit(107, "yes", "A"));
  EXPECT_FALSE(stuck.commit(108, "no", "B"));
  auto flip = stuck.commit(109, "yes", "A");
  ASSERT_TRUE(flip);
  EXPECT_EQ(flip->Reason, "diarization_flip");
}

// The minimum silence still goes up for this model; only the confidence part of the step is left
// out.
TEST(AutoTunerShortCommits, ConfidenceOnlyForModelsThatTakeIt) {
  Tuner u3(params(450, 1500, 0.55, 0, "u3-rt-pro"));
  auto adj = u3.commits({100, 102, 104, 106});
  ASSERT_EQ(adj.size(), 1u);
  EXPECT_EQ(adj[0].second.After.MinTurnSilenceMs, 550);
  EXPECT_DOUBLE_EQ(adj[0].second.After.EOTConfidence, 0.55);
}

// The check applies to the proposed values, after the step of 100 ms and 0.05 is added, and covers
// all fields together. A maximum or speaker hint that is already too far from the baseline
// therefore refuses a proposal that would not even touch it.
TEST(AutoTunerDrift, ProposalsFarFromTheSavedValuesAreRefused) {
  struct Case {
    const char* name;
    TuneParams current, baseline;
    bool adjusts;
  } cases[] = {
      {"minimum 900 is 450 from 450", params(800, 1500, 0.55, 0), params(450, 1500, 0.55, 0), false},
      {"minimum 850 is 400 from 450", params(750, 1500, 0.55, 0), params(450, 1500, 0.55, 0), true},
      {"an unchanged maximum already 700 away", params(450, 2200, 0.55, 0), params(450, 1500, 0.55, 0), false},
      {"confidence 0.80 is 0.25 from 0.55", params(450, 1500, 0.75, 0), params(450, 1500, 0.55, 0), false},
      {"confidence 0.75 is 0.2 from 0.55", params(450, 1500, 0.70, 0), params(450, 1500, 0.55, 0), true},
      {"speaker hint 2 away", params(450, 1500, 0.55, 2), params(450, 1500, 0.55, 0), false},
  };
  for (const auto& c : cases) {
    Tuner t(c.current, c.baseline);
    EXPECT_EQ(t.commits({100, 102, 104, 106}).size(), c.adjusts ? 1u : 0u) << c.name;
  }
}

// The maximum drops by 200 ms, is held at 100 or more, and is then raised to the minimum silence
// if it is below that. So 250 gives 50, then 100, and with a minimum of 450 it ends at 450.
TEST(AutoTunerLongTurn, HangingPartialShortensTheMaximum) {
  struct Case {
    const char* name;
    int minMs, maxMs;
    double commitAt;
    std::optional<int> wantMax;
  } cases[] = {
      {"1500 becomes 1300", 450, 1500, 112, 1300},
      {"exactly 10 s", 450, 1500, 110, 1300},
      {"9.9 s is no hang", 450, 1500, 109.9, std::nullopt},
      {"250 becomes 100", 50, 250, 112, 100},
      {"then rises to the minimum", 450, 250, 112, 450},
  };
  for (const auto& c : cases) {
    Tuner t(params(c.minMs, c.maxMs, 0.55, 0));
    EXPECT_FALSE(t.tuner.ObserveEvent("partial", "so", "A", at(100)));
    // If this partial restarted the measurement, the commit at 112 would be only 7 s later and
    // would not count as a hang.
    EXPECT_FALSE(t.tuner.ObserveEvent("partial", "so what", "A", at(105))) << "the first partial sets the start";
    auto adj = t.commit(c.commitAt, "so what I mean is a rather long answer");
    ASSERT_EQ(adj.has_value(), c.wantMax.has_value()) << c.name;
    if (!adj) continue;
    EXPECT_EQ(adj->Reason, "partial_hang") << c.name;
    EXPECT_EQ(adj->Message, "STT tuned: snappier commits (slow answer commits detected)");
    EXPECT_EQ(adj->After.MaxTurnSilenceMs, *c.wantMax) << c.name;
    EXPECT_EQ(adj->After.MinTurnSilenceMs, c.minMs) << c.name;
  }
}

// Only three lines are committed per case, one fewer than the rapid pattern needs, so that rule
// cannot interfere. A hint of 0 moves to 2, not 1, and the drift limit for hints allows a distance
// of 1 but not 2.
TEST(AutoTunerSpeakerFlip, LabelsOscillatingWithinEightSeconds) {
  struct Case {
    const char* name;
    int current, baseline;
    std::vector<std::pair<double, std::string>> lines;
    std::optional<int> wantHint;
  } cases[] = {
      {"hint 2 becomes 3", 2, 2, {{100, "A"}, {103, "B"}, {106, "A"}}, 3},
      {"hint 0 proposes 2, too far from 0", 0, 0, {{100, "A"}, {103, "B"}, {106, "A"}}, std::nullopt},
      {"hint 0 proposes 2 near a baseline of 1", 0, 1, {{100, "A"}, {103, "B"}, {106, "A"}}, 2},
      {"hint 4 stays", 4, 4, {{100, "A"}, {103, "B"}, {106, "A"}}, std::nullopt},
      {"UNKNOWN in the middle", 2, 2, {{100, "A"}, {103, "UNKNOWN"}, {106, "A"}}, std::nullopt},
      {"an empty label", 2, 2, {{100, "A"}, {103, ""}, {106, "A"}}, std::nullopt},
      {"A B B is no flip", 2, 2, {{100, "A"}, {103, "B"}, {106, "B"}}, std::nullopt},
      {"more than 8 s", 2, 2, {{100, "A"}, {104, "B"}, {108.5, "A"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Tuner t(params(450, 1500, 0.55, c.current), params(450, 1500, 0.55, c.baseline));
    std::optional<Adjustment> adj;
    // Only the result of the last line is kept, because a flip can be complete no earlier than the
    // third label.
    for (const auto& [time, label] : c.lines) adj = t.commit(time, "a short answer", label);
    ASSERT_EQ(adj.has_value(), c.wantHint.has_value()) << c.name;
    if (!adj) continue;
    EXPECT_EQ(adj->Reason, "diarization_flip");
    EXPECT_EQ(adj->Message, "STT tuned: speaker hint adjusted (label oscillation detected)");
    EXPECT_EQ(adj->After.MaxSpeakers, *c.wantHint) << c.name;
  }

  Tuner longLines(params(450, 1500, 0.55, 2));
  // Labels, timing and hint match the first case, which does adjust, so the length of the text is
  // the only reason for refusal here.
  std::string line41(41, 'x');
  longLines.commit(100, line41, "A");
  longLines.commit(103, line41, "B");
  EXPECT_FALSE(longLines.commit(106, line41, "A")) << "lines over 40 characters";
}

// The first argument is the system level and the second the microphone level. A warning needs one
// side below 8 while the other is above 35, and each side has its own once-only state: the
// microphone warning still appears after the system one.
TEST(AutoTunerLevels, EachWarningOnce) {
  SessionAutoTuner t(params(450, 1500, 0.55, 0), t0);
  EXPECT_EQ(t.ObserveLevels(20, 20), std::nullopt);
  EXPECT_EQ(t.ObserveLevels(5, 50), "System audio is quiet — check your loopback source in Settings");
  EXPECT_EQ(t.ObserveLevels(5, 50), std::nullopt);
  EXPECT_EQ(t.ObserveLevels(50, 5), "Microphone is quiet — check your mic source in Settings");
  EXPECT_EQ(t.ObserveLevels(50, 5), std::nullopt);
  // These levels would trigger the system warning again, but it has already been given.
  EXPECT_EQ(t.ObserveLevels(0, 100), std::nullopt);
  // A new tuner is needed, since the first has used up both warnings and would return nothing
  // whatever the limits were.
  SessionAutoTuner edge(params(450, 1500, 0.55, 0), t0);
  EXPECT_EQ(edge.ObserveLevels(8, 50), std::nullopt) << "8 is not below 8";
  EXPECT_EQ(edge.ObserveLevels(5, 35), std::nullopt) << "35 is not above 35";
}

// The outer keys are in alphabetical order, while the nested parameters keep their own order with
// ModelID last. The test compares text, so a change in either order fails it.
TEST(AutoTunerRecord, StoredWithItsKeysInOrder) {
  Adjustment adj{"rapid_short_commits", "STT tuned: longer pauses (rapid line splits detected)",
                 params(450, 1500, 0.55, 0), params(550, 1500, 0.6, 0)};
  auto when = t0 + 250ms;
  // The last piece uses the delimiter j because its message contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. The 250 ms appear as .25,
  // without a trailing zero.
  EXPECT_EQ(stt::autoTuneRecordJSON(adj, when),
            R"({"after":{"MinTurnSilenceMs":550,"MaxTurnSilenceMs":1500,"EOTConfidence":0.6,"MaxSpeakers":0,)"
            R"("ModelID":"universal-streaming-multilingual"},"at":"2023-11-14T22:13:20.25Z",)"
            R"("before":{"MinTurnSilenceMs":450,"MaxTurnSilenceMs":1500,"EOTConfidence":0.55,"MaxSpeakers":0,)"
            R"("ModelID":"universal-streaming-multilingual"},)"
            R"j("message":"STT tuned: longer pauses (rapid line splits detected)","reason":"rapid_short_commits"})j");
}

}  // namespace
