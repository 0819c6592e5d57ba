// Records of the hypothesis tracker: call-level hypotheses, probes (suggested and
// interviewer questions), evidence, the worker's choice slate and the snapshot
// the interface polls during an interview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace storage {

struct Hypothesis {
  int64_t ID = 0;
  int64_t CallID = 0;
  std::optional<int64_t> BatchHypothesisID;
  std::string Text;
  int64_t Priority = 0;
  double Score = 0;
  std::string Status;
  int64_t EvidenceCount = 0;
  // The project-level parent's figures; empty without a parent.
  std::optional<double> BatchScore;
  std::optional<std::string> BatchStatus;
  std::optional<int64_t> BatchEvidenceCount;
  std::string CreatedAt;
  std::string UpdatedAt;
};
void to_json(core::Json& j, const Hypothesis& h);

struct Probe {
  int64_t ID = 0;
  int64_t CallID = 0;
  std::optional<int64_t> HypothesisID;
  std::string Source;  // "system" or "custom"
  std::string Text;
  std::string Rationale;
  double Importance = 0;
  std::optional<std::string> ProbeGroupID;
  int64_t VariantIndex = 0;
  std::string ValidationStatus;
  std::optional<std::string> ValidationReason;
  std::string Status;
  std::optional<std::string> AskedInBatchID;
  std::optional<std::string> AnsweredInBatchID;
  std::optional<std::string> AnsweredAt;
  std::optional<double> AnswerConfidence;
  std::optional<std::string> DismissedReason;
  int64_t RungIndex = 0;
  std::optional<int64_t> ParentProbeID;
  std::optional<std::string> CommittedAt;
  std::optional<std::string> CommittedInBatchID;
  std::optional<std::string> ManualAnswerAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  // Asked already: committed_at holds a non-blank time.
  bool committed() const;
};
void to_json(core::Json& j, const Probe& p);

struct Evidence {
  int64_t ID = 0;
  int64_t HypothesisID = 0;
  std::optional<int64_t> ProbeID;
  std::string BatchID;
  std::string Quote;
  double Delta = 0;
  std::string Reasoning;
  double ScoreBefore = 0;
  double ScoreAfter = 0;
  bool Saved = false;
  std::string CreatedAt;
};
void to_json(core::Json& j, const Evidence& e);

// One candidate of the worker's choice slate.
struct SlateCandidate {
  int64_t HypothesisID = 0;
  std::string Text;
  double Relevance = 0;
  std::string AnchorQuote;  // omitted when empty
  std::string WhyNow;
  std::string TeaserQuestion;
  double Score = 0;
  std::optional<double> BatchScore;
  int64_t Priority = 0;
};
void to_json(core::Json& j, const SlateCandidate& c);
// Decodes calls.choice_slate_json (a JSON array of candidates).
core::Result<std::vector<SlateCandidate>> decodeChoiceSlate(std::string_view text);

struct HypothesisSnapshot {
  int64_t CallID = 0;
  std::vector<Hypothesis> Hypotheses;
  std::optional<Probe> ActiveProbe;
  std::vector<Probe> ActiveProbes;
  std::optional<int64_t> PendingRegenerateHypothesisID;
  std::vector<SlateCandidate> ChoiceSlate;
  std::string SessionSummary;
};
void to_json(core::Json& j, const HypothesisSnapshot& s);

// One transcript line around an evidence quote.
struct BatchContextLine {
  std::string ID;
  std::string Text;
  std::string CreatedAt;
  bool Highlight = false;
};
void to_json(core::Json& j, const BatchContextLine& l);

// A drafted hypothesis; the synthesis that produced these is gone, the record stays
// as the declared result of its operation.
struct HypothesisDraft {
  std::string Text;
  int64_t Priority = 0;
  std::string Rationale;
};
void to_json(core::Json& j, const HypothesisDraft& d);

}  // namespace storage

// ---- queries shared by the tracker and the suggestion ladder (on a connection,
// inside a caller's transaction or not)
namespace storage {

namespace sqlite {
class Conn;
}

// Pending probes that the researcher marked answered wait for the worker to score
// the answer; bulk dismissals leave them pending so the answer is not lost.
inline constexpr const char* kNoManualAnswerSQL = "(manual_answer_at IS NULL OR manual_answer_at = '')";

// The active call's id or nothing; a read failure is "lookup active call: ...".
core::Result<std::optional<int64_t>> lookupActiveCall(sqlite::Conn& c);
// As lookupActiveCall, with "no active call" when there is none.
core::Result<int64_t> requireActiveCall(sqlite::Conn& c);
// "hypothesis %d not found" when missing.
core::Result<Hypothesis> readHypothesis(sqlite::Conn& c, int64_t id);
// Pending, valid probes without a manual answer: committed custom questions first,
// then opening cards, then by id.
core::Result<std::vector<Probe>> readActiveProbes(sqlite::Conn& c, int64_t callID);

}  // namespace storage
