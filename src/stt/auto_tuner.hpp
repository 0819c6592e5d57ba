// The in-session tuner of turn detection: watches committed and partial turns
// for three patterns (lines split too often, answers hanging as partials,
// speaker labels flipping) and proposes at most two small adjustments per
// session, each kept near the user's saved values. Pure logic under one lock:
// time comes in as arguments, so tests drive it with any clock.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "stt/types.hpp"

namespace stt {

inline constexpr const char* kSystemQuietWarning = "System audio is quiet — check your loopback source in Settings";

struct Adjustment {
  std::string Reason;
  std::string Message;
  TuneParams Before;
  TuneParams After;
};

class SessionAutoTuner {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  SessionAutoTuner(TuneParams params, TimePoint startedAt);

  void SetBaseline(const TuneParams& baseline);
  std::optional<Adjustment> ObserveEvent(std::string_view kind, std::string_view text, std::string_view speaker,
                                         TimePoint now);
  // The warning text for a nearly silent input beside a loud one; each at most once
  // (kSystemQuietWarning or the microphone's).
  std::optional<std::string> ObserveLevels(double systemPct, double micPct);

  TuneParams params() const;

 private:
  enum class Kind { ShortCommits, LongTurn, SpeakerFlip };
  struct Line {
    TimePoint at;
    std::size_t chars;
    std::string speaker;
  };

  bool shortCommitsLocked() const;
  bool speakerFlipLocked() const;
  std::optional<Adjustment> tryAdjustLocked(Kind kind, TimePoint now);
  bool driftsFromBaselineLocked(const TuneParams& p) const;

  mutable std::mutex mu_;
  TuneParams params_;
  std::optional<TuneParams> baseline_;
  TimePoint startedAt_;
  int adjustments_ = 0;
  std::optional<TimePoint> lastAdjustAt_;
  std::optional<TimePoint> partialSince_;
  std::deque<Line> commits_;
  bool warnedSystemLow_ = false;
  bool warnedMicLow_ = false;
};

// The record kept in the settings row after an adjustment: {"after", "at",
// "before", "message", "reason"}, "at" in RFC 3339 UTC.
std::string autoTuneRecordJSON(const Adjustment& adj, std::chrono::system_clock::time_point at);

// Unicode code points of UTF-8 text (how line lengths are measured).
std::size_t codePointCount(std::string_view utf8);

}  // namespace stt
