// Exported operations of the hypothesis tracker: the snapshot the interface polls
// during an interview, hypothesis edits, evidence and its transcript context, and
// the requests to the research worker (new probe wordings, slate choices).
#include "app/app.hpp"
#include "app/services/tracker_ops.hpp"
#include "core/strings.hpp"

namespace app {

namespace {

// Fixed here and passed to the store by GetBatchContext, so callers cannot ask for a wider or
// narrower context.
constexpr int kBatchContextRadius = 2;

using storage::SQLiteStore;

}  // namespace

// Reads go through tracker::read without an operation name. Operations that go through
// tracker::change pass their own name as a string, which has to be kept in step by hand when a
// method is renamed.
Result<storage::HypothesisSnapshot> App::GetHypothesesSnapshot() {
  return tracker::read<storage::HypothesisSnapshot>(opHost(), [&](SQLiteStore& s) { return s.GetHypothesesSnapshot(ctx()); });
}

Result<std::vector<storage::Hypothesis>> App::ListHypothesesForCall(int64_t callID) {
  return tracker::read<std::vector<storage::Hypothesis>>(
      opHost(), [&](SQLiteStore& s) { return s.ListHypothesesForCall(ctx(), callID); });
}

Result<storage::Hypothesis> App::AddHypothesis(std::string_view text, int priority) {
  auto trimmed = core::trim(text);
  // Text of only white space is refused before the store is reached; otherwise the trimmed copy is
  // what gets stored.
  if (trimmed.empty()) return tracker::refuse(opHost(), "AddHypothesis", "hypothesis text is empty");
  return tracker::change<storage::Hypothesis>(
      opHost(), "AddHypothesis", [&](SQLiteStore& s) { return s.AddHypothesisToActiveBatch(ctx(), trimmed, priority); });
}

Result<storage::Hypothesis> App::UpdateHypothesis(int64_t id, std::string_view text, int priority) {
  auto trimmed = core::trim(text);
  // The text is required even when only the priority changes, so a caller sends the current
  // wording along with the new priority.
  if (trimmed.empty()) return tracker::refuse(opHost(), "UpdateHypothesis", "hypothesis text is empty");
  return tracker::change<storage::Hypothesis>(
      opHost(), "UpdateHypothesis", [&](SQLiteStore& s) { return s.UpdateHypothesis(ctx(), id, trimmed, priority); });
}

Status App::ArchiveHypothesis(int64_t id) {
  return tracker::change<void>(opHost(), "ArchiveHypothesis", [&](SQLiteStore& s) { return s.ArchiveHypothesis(ctx(), id); });
}

// Takes no call id, unlike ListHypothesesForCall: the store itself works out which call is active.
Result<std::vector<storage::Evidence>> App::ListEvidenceForActiveCall() {
  return tracker::read<std::vector<storage::Evidence>>(
      opHost(), [&](SQLiteStore& s) { return s.ListEvidenceForActiveCall(ctx()); });
}

Result<std::vector<storage::Evidence>> App::ListEvidenceForHypothesis(int64_t hypothesisID) {
  return tracker::read<std::vector<storage::Evidence>>(
      opHost(), [&](SQLiteStore& s) { return s.ListEvidenceForHypothesis(ctx(), hypothesisID); });
}

// The caller sends no wanted state, only the id, and should take the new state from the returned
// bool rather than assume it.
Result<bool> App::ToggleEvidenceStar(int64_t evidenceID) {
  return tracker::change<bool>(opHost(), "ToggleEvidenceStar",
                               [&](SQLiteStore& s) { return s.ToggleEvidenceStar(ctx(), evidenceID); });
}

// Goes through tracker::change although it returns lines, so it passes an operation name like the
// edits and unlike the other getters here.
Result<std::vector<storage::BatchContextLine>> App::GetBatchContext(std::string_view batchID) {
  return tracker::change<std::vector<storage::BatchContextLine>>(
      opHost(), "GetBatchContext", [&](SQLiteStore& s) { return s.GetBatchContext(ctx(), batchID, kBatchContextRadius); });
}

// An empty optional is a successful answer meaning there is no active probe; a failed read comes
// back as an error instead.
Result<std::optional<storage::Probe>> App::GetActiveProbe() {
  return tracker::read<std::optional<storage::Probe>>(opHost(), [&](SQLiteStore& s) { return s.GetActiveProbe(ctx()); });
}

// The status carries no wordings. It only tells whether the store took the request, so the caller
// has to read the probe again to see new ones.
Status App::RegenerateProbeVariants(int64_t hypothesisID) {
  return tracker::change<void>(opHost(), "RegenerateProbeVariants",
                               [&](SQLiteStore& s) { return s.RegenerateProbeVariants(ctx(), hypothesisID); });
}

// The id names the probe the caller means, whereas DismissChoiceSlate relies on the store to know
// the slate.
Status App::DismissActiveProbe(int64_t probeID) {
  return tracker::change<void>(opHost(), "DismissActiveProbe",
                               [&](SQLiteStore& s) { return s.DismissActiveProbe(ctx(), probeID); });
}

Status App::SelectHypothesisForProbe(int64_t hypothesisID) {
  return tracker::change<void>(opHost(), "SelectHypothesisForProbe",
                               [&](SQLiteStore& s) { return s.SelectHypothesisForProbe(ctx(), hypothesisID); });
}

Status App::DismissChoiceSlate() {
  return tracker::change<void>(opHost(), "DismissChoiceSlate", [&](SQLiteStore& s) { return s.DismissChoiceSlate(ctx()); });
}

// Fails for every input without reaching the store; the parameter has no name because the notes
// are not read.
Result<std::vector<storage::HypothesisDraft>> App::SynthesizeHypothesesFromNotes(std::string_view) {
  return core::fail("hypothesis synthesis is removed");
}

}  // namespace app
