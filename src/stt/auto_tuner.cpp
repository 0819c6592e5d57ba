// Decision rules of the session auto-tuner: fixed windows and thresholds, at
// most two adjustments per session, none in the first 90 s, 180 s apart.
#include "stt/auto_tuner.hpp"

#include <algorithm>
#include <cmath>

#include "core/json.hpp"
#include "logging/logger.hpp"
#include "stt/language.hpp"

namespace stt {

namespace {

using namespace std::chrono_literals;

// Turns transcript events and level readings into rare parameter changes and one-off warnings.
// ObserveEvent keeps a sliding window of committed lines and the start of the current partial,
// tests the patterns in a fixed order and passes a match to tryAdjustLocked. That method applies
// the limits, computes a candidate and stores it only if it changes something and stays near the
// baseline. Helpers whose names end in Locked need mu_ to be held already, as it is not recursive.
// The time rules rely on `now` not running backwards between calls.
constexpr auto kQuietStart = 90s;
constexpr auto kCoolDown = 180s;
constexpr int kMaxAdjustments = 2;
constexpr auto kCommitWindow = 45s;
constexpr auto kLongTurn = 10s;
constexpr auto kShortCommitGap = 4s;
constexpr std::size_t kShortLineChars = 30;
constexpr auto kFlipWindow = 8s;
constexpr std::size_t kFlipLineChars = 40;

constexpr double kLevelLow = 8, kLevelLoud = 35;
constexpr const char* kMicQuiet = "Microphone is quiet — check your mic source in Settings";

// Sums like 0.55 + 0.05 land a hair off the decimal the user would read; keep
// confidences at six decimals so stored values and drift checks stay exact.
double roundConfidence(double v) { return std::round(v * 1e6) / 1e6; }

// ModelID is not compared, because no adjustment changes it. Exact comparison of the confidences
// works since an untouched value is a plain copy.
bool sameParams(const TuneParams& a, const TuneParams& b) {
  return a.MinTurnSilenceMs == b.MinTurnSilenceMs && a.MaxTurnSilenceMs == b.MaxTurnSilenceMs &&
         a.EOTConfidence == b.EOTConfidence && a.MaxSpeakers == b.MaxSpeakers;
}

core::Json paramsJSON(const TuneParams& p) {
  return core::Json{{"MinTurnSilenceMs", p.MinTurnSilenceMs},
                    {"MaxTurnSilenceMs", p.MaxTurnSilenceMs},
                    {"EOTConfidence", p.EOTConfidence},
                    {"MaxSpeakers", p.MaxSpeakers},
                    {"ModelID", p.ModelID}};
}

}  // namespace

// Counts the bytes that are not continuation bytes (10xxxxxx), so a character counts once whatever
// its length: "é" is C3 A9, and only C3 is counted. Malformed text is not rejected.
std::size_t codePointCount(std::string_view utf8) {
  return std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

SessionAutoTuner::SessionAutoTuner(TuneParams params, TimePoint startedAt)
    : params_(std::move(params)), startedAt_(startedAt) {}

// Until a baseline is set, the drift check lets every candidate through.
void SessionAutoTuner::SetBaseline(const TuneParams& baseline) {
  std::lock_guard lock(mu_);
  baseline_ = baseline;
}

TuneParams SessionAutoTuner::params() const {
  std::lock_guard lock(mu_);
  return params_;
}

std::optional<Adjustment> SessionAutoTuner::ObserveEvent(std::string_view kind, std::string_view text,
                                                         std::string_view speaker, TimePoint now) {
  std::lock_guard lock(mu_);
  if (kind == "partial") {
    // Later partials keep the first start time, so the span runs from the first partial after a
    // commit to the next commit.
    if (!partialSince_) partialSince_ = now;
    return std::nullopt;
  }
  if (kind != "committed") return std::nullopt;

  if (partialSince_) {
    // Exactly 10 s is enough: a partial first seen at 100 s and committed at 110 s counts as hung.
    bool hung = now - *partialSince_ >= kLongTurn;
    partialSince_.reset();
    if (hung) {
      // The hanging line is not recorded when it led to an adjustment.
      if (auto adj = tryAdjustLocked(Kind::LongTurn, now)) return adj;
    }
  }
  // Added before old lines are trimmed, so the new line takes part in the tests below. A line
  // exactly 45 s old is already dropped.
  commits_.push_back(Line{now, codePointCount(text), std::string(speaker)});
  while (!commits_.empty() && commits_.front().at <= now - kCommitWindow) commits_.pop_front();

  // When limits refuse an adjustment, control falls through to the next pattern. The lines stay in
  // the window, so a pattern that persists can still match at a later commit.
  if (shortCommitsLocked())
    if (auto adj = tryAdjustLocked(Kind::ShortCommits, now)) return adj;
  if (speakerFlipLocked())
    if (auto adj = tryAdjustLocked(Kind::SpeakerFlip, now)) return adj;
  return std::nullopt;
}

// Each gap in the window must be 4 s or less, so one slower pair blocks the rule until it leaves
// the window. Longer lines may be mixed in as long as four are short. Short lines at 0, 3, 6 and
// 10 s match.
bool SessionAutoTuner::shortCommitsLocked() const {
  if (commits_.size() < 4) return false;
  for (std::size_t i = 1; i < commits_.size(); ++i)
    if (commits_[i].at - commits_[i - 1].at > kShortCommitGap) return false;
  auto shortLines = std::count_if(commits_.begin(), commits_.end(),
                                  [](const Line& l) { return l.chars <= kShortLineChars; });
  return shortLines >= 4;
}

// Looks for the labels A, B, A on the last three lines, all short and with the outer two at most 8
// s apart. An empty or UNKNOWN label is no evidence of a flip and rules the pattern out.
bool SessionAutoTuner::speakerFlipLocked() const {
  if (commits_.size() < 3) return false;
  const Line& a = commits_[commits_.size() - 3];
  const Line& b = commits_[commits_.size() - 2];
  const Line& c = commits_.back();
  if (c.at - a.at > kFlipWindow) return false;
  for (const Line* l : {&a, &b, &c})
    if (l->speaker.empty() || l->speaker == "UNKNOWN" || l->chars > kFlipLineChars) return false;
  return c.speaker == a.speaker && b.speaker != a.speaker;
}

std::optional<Adjustment> SessionAutoTuner::tryAdjustLocked(Kind kind, TimePoint now) {
  if (now - startedAt_ < kQuietStart || adjustments_ >= kMaxAdjustments) return std::nullopt;
  if (lastAdjustAt_ && now - *lastAdjustAt_ < kCoolDown) return std::nullopt;

  const TuneParams before = params_;
  TuneParams after = before;
  Adjustment adj;
  switch (kind) {
    case Kind::ShortCommits:
      adj.Reason = "rapid_short_commits";
      adj.Message = "STT tuned: longer pauses (rapid line splits detected)";
      // 600 becomes 700, while 1150 stops at 1200.
      after.MinTurnSilenceMs = std::clamp(before.MinTurnSilenceMs + 100, 100, 1200);
      if (supportsEOTConfidence(before.ModelID) && before.EOTConfidence > 0)
        after.EOTConfidence = roundConfidence(std::clamp(before.EOTConfidence + 0.05, 0.1, 0.85));
      break;
    case Kind::LongTurn:
      adj.Reason = "partial_hang";
      adj.Message = "STT tuned: snappier commits (slow answer commits detected)";
      // Takes off 200 but stays within 100 to 5000: 1000 becomes 800, 250 becomes 100 and 6000
      // becomes 5000.
      after.MaxTurnSilenceMs = std::min(before.MaxTurnSilenceMs - 200 >= 100 ? before.MaxTurnSilenceMs - 200 : 100, 5000);
      break;
    case Kind::SpeakerFlip:
      adj.Reason = "diarization_flip";
      adj.Message = "STT tuned: speaker hint adjusted (label oscillation detected)";
      if (before.MaxSpeakers > 3) return std::nullopt;
      // Zero or less becomes 2, and 3 becomes 4; values above 3 have already returned without an
      // adjustment.
      after.MaxSpeakers = before.MaxSpeakers <= 0 ? 2 : std::min(before.MaxSpeakers + 1, 4);
      break;
  }
  // A step can push the maximum below the minimum, so it is lifted back: with minimum 600 and
  // maximum 700, the long-turn step gives 500 and this makes it 600. Values of zero or less are
  // left out of the rule.
  if (after.MinTurnSilenceMs > 0 && after.MaxTurnSilenceMs > 0 && after.MaxTurnSilenceMs < after.MinTurnSilenceMs)
    after.MaxTurnSilenceMs = after.MinTurnSilenceMs;
  // Nothing has been stored yet, so a refused candidate uses up neither one of the two adjustments
  // nor the cool-down.
  if (sameParams(before, after) || driftsFromBaselineLocked(after)) return std::nullopt;

  params_ = after;
  ++adjustments_;
  lastAdjustAt_ = now;
  adj.Before = before;
  adj.After = after;
  return adj;
}

// Measures against the saved values rather than the last step, so repeated steps cannot add up
// past the limits. With a baseline minimum of 400, 800 passes and 801 is refused.
bool SessionAutoTuner::driftsFromBaselineLocked(const TuneParams& p) const {
  if (!baseline_) return false;
  const TuneParams& b = *baseline_;
  if (std::abs(p.MinTurnSilenceMs - b.MinTurnSilenceMs) > 400) return true;
  if (std::abs(p.MaxTurnSilenceMs - b.MaxTurnSilenceMs) > 600) return true;
  // The small margin lets a difference of 0.2 pass when floating-point rounding leaves it slightly
  // larger.
  if (supportsEOTConfidence(p.ModelID) && std::abs(p.EOTConfidence - b.EOTConfidence) > 0.2 + 1e-9) return true;
  return std::abs(p.MaxSpeakers - b.MaxSpeakers) >= 2;
}

std::optional<std::string> SessionAutoTuner::ObserveLevels(double systemPct, double micPct) {
  std::lock_guard lock(mu_);
  // The flag is tested last and set only when the warning is returned, so each warning comes once
  // per tuner. Readings from 8 to 35 on either side trigger nothing.
  if (systemPct < kLevelLow && micPct > kLevelLoud && !warnedSystemLow_) {
    warnedSystemLow_ = true;
    return kSystemQuietWarning;
  }
  if (micPct < kLevelLow && systemPct > kLevelLoud && !warnedMicLow_) {
    warnedMicLow_ = true;
    return kMicQuiet;
  }
  return std::nullopt;
}

std::string autoTuneRecordJSON(const Adjustment& adj, std::chrono::system_clock::time_point at) {
  core::Json rec{{"after", paramsJSON(adj.After)},
                 {"at", logging::formatLogTime(at)},
                 {"before", paramsJSON(adj.Before)},
                 {"message", adj.Message},
                 {"reason", adj.Reason}};
  return rec.dump();
}

}  // namespace stt
