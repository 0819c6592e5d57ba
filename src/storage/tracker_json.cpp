// JSON forms of the tracker's and the suggestion ladder's records, and the
// decoding of the worker's choice slate.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "storage/suggestions.hpp"
#include "storage/tracker.hpp"

namespace storage {

namespace {

// Optional values: JSON null when allowed, or left out.
template <class T>
void nullable(core::Json& j, const char* key, const std::optional<T>& v) {
  // The key is written either way, so a reader of the JSON can rely on its presence and test for
  // null.
  j[key] = v ? core::Json(*v) : core::Json(nullptr);
}
template <class T>
void omitEmpty(core::Json& j, const char* key, const std::optional<T>& v) {
  // Only a missing value drops the key. A present zero or empty string is still written, so a
  // batchScore of 0 differs from having no parent score.
  if (v) j[key] = *v;
}

// A slate field: absent keeps the default, a value of another type is an error.
template <class T>
void field(const core::Json& j, const char* key, T& out) {
  // JSON null counts as absent. A value that does not convert, such as a string for a number,
  // makes get throw, so callers must catch core::Json::exception as decodeChoiceSlate does.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<T>();
}

}  // namespace

// A blank string counts as not asked, just like NULL. ActOnSuggestion takes its Committed flag
// from here, which decides whether answerProbe commits the probe first.
bool Probe::committed() const { return CommittedAt && !core::trimView(*CommittedAt).empty(); }

void to_json(core::Json& j, const Hypothesis& h) {
  j = core::Json::object();
  j["id"] = h.ID;
  j["callId"] = h.CallID;
  // Without a project-level parent this key is null, while the parent's three figures below are
  // left out altogether.
  nullable(j, "batchHypothesisId", h.BatchHypothesisID);
  j["text"] = h.Text;
  j["priority"] = h.Priority;
  j["score"] = h.Score;
  j["status"] = h.Status;
  j["evidenceCount"] = h.EvidenceCount;
  omitEmpty(j, "batchScore", h.BatchScore);
  omitEmpty(j, "batchStatus", h.BatchStatus);
  omitEmpty(j, "batchEvidenceCount", h.BatchEvidenceCount);
  j["createdAt"] = h.CreatedAt;
  j["updatedAt"] = h.UpdatedAt;
}

// The optional fields follow two conventions, so moving one between nullable and omitEmpty changes
// what a client receives. The hypothesis id and the commit and manual answer fields are absent
// until set; the others appear as null.
void to_json(core::Json& j, const Probe& p) {
  j = core::Json::object();
  j["id"] = p.ID;
  j["callId"] = p.CallID;
  omitEmpty(j, "hypothesisId", p.HypothesisID);
  j["source"] = p.Source;
  j["text"] = p.Text;
  j["rationale"] = p.Rationale;
  j["importance"] = p.Importance;
  nullable(j, "probeGroupId", p.ProbeGroupID);
  j["variantIndex"] = p.VariantIndex;
  j["validationStatus"] = p.ValidationStatus;
  nullable(j, "validationReason", p.ValidationReason);
  j["status"] = p.Status;
  nullable(j, "askedInBatchId", p.AskedInBatchID);
  nullable(j, "answeredInBatchId", p.AnsweredInBatchID);
  nullable(j, "answeredAt", p.AnsweredAt);
  nullable(j, "answerConfidence", p.AnswerConfidence);
  nullable(j, "dismissedReason", p.DismissedReason);
  j["rungIndex"] = p.RungIndex;
  nullable(j, "parentProbeId", p.ParentProbeID);
  omitEmpty(j, "committedAt", p.CommittedAt);
  omitEmpty(j, "committedInBatchId", p.CommittedInBatchID);
  omitEmpty(j, "manualAnswerAt", p.ManualAnswerAt);
  j["createdAt"] = p.CreatedAt;
  j["updatedAt"] = p.UpdatedAt;
}

void to_json(core::Json& j, const Evidence& e) {
  j = core::Json::object();
  j["id"] = e.ID;
  j["hypothesisId"] = e.HypothesisID;
  nullable(j, "probeId", e.ProbeID);
  j["batchId"] = e.BatchID;
  j["quote"] = e.Quote;
  j["delta"] = e.Delta;
  j["reasoning"] = e.Reasoning;
  j["scoreBefore"] = e.ScoreBefore;
  j["scoreAfter"] = e.ScoreAfter;
  j["saved"] = e.Saved;
  j["createdAt"] = e.CreatedAt;
}

void to_json(core::Json& j, const SlateCandidate& c) {
  j = core::Json::object();
  j["hypothesisId"] = c.HypothesisID;
  j["text"] = c.Text;
  j["relevance"] = c.Relevance;
  // Leaving out an empty quote loses nothing: decodeChoiceSlate gives a missing anchorQuote the
  // same empty string.
  if (!c.AnchorQuote.empty()) j["anchorQuote"] = c.AnchorQuote;
  j["whyNow"] = c.WhyNow;
  j["teaserQuestion"] = c.TeaserQuestion;
  j["score"] = c.Score;
  omitEmpty(j, "batchScore", c.BatchScore);
  j["priority"] = c.Priority;
}

// All or nothing: the first bad item fails the whole slate, and candidates already decoded are
// discarded. A JSON null is an empty slate, while an object or a number at the top level is an
// error.
core::Result<std::vector<SlateCandidate>> decodeChoiceSlate(std::string_view text) {
  auto j = TRY(core::parseJson(text));
  if (j.is_null()) return std::vector<SlateCandidate>{};
  if (!j.is_array()) return core::fail("cannot unmarshal " + std::string(j.type_name()) + " into a choice slate");
  std::vector<SlateCandidate> out;
  // field and get report a wrong type by throwing; the catch below turns that into a failed
  // Result, so callers need only one kind of error handling.
  try {
    for (auto& item : j) {
      if (!item.is_object())
        return core::fail("cannot unmarshal " + std::string(item.type_name()) + " into a slate candidate");
      // A fresh candidate for each item keeps a missing field at its default instead of inheriting
      // the previous item's value.
      SlateCandidate c;
      field(item, "hypothesisId", c.HypothesisID);
      field(item, "text", c.Text);
      field(item, "relevance", c.Relevance);
      field(item, "anchorQuote", c.AnchorQuote);
      field(item, "whyNow", c.WhyNow);
      field(item, "teaserQuestion", c.TeaserQuestion);
      field(item, "score", c.Score);
      // Read apart from the other fields because the target is optional: absent or null leaves it
      // empty, while 0 is stored as a real score.
      if (auto it = item.find("batchScore"); it != item.end() && !it->is_null()) c.BatchScore = it->get<double>();
      field(item, "priority", c.Priority);
      out.push_back(std::move(c));
    }
  } catch (const core::Json::exception& e) {
    return core::fail(e.what());
  }
  return out;
}

void to_json(core::Json& j, const HypothesisSnapshot& s) {
  j = core::Json::object();
  j["callId"] = s.CallID;
  // The element overloads above convert each entry. An empty list is written as [], unlike the
  // slate and the summary, whose keys disappear when empty.
  j["hypotheses"] = s.Hypotheses;
  nullable(j, "activeProbe", s.ActiveProbe);
  j["activeProbes"] = s.ActiveProbes;
  omitEmpty(j, "pendingRegenerateHypothesisId", s.PendingRegenerateHypothesisID);
  if (!s.ChoiceSlate.empty()) j["choiceSlate"] = s.ChoiceSlate;
  if (!s.SessionSummary.empty()) j["sessionSummary"] = s.SessionSummary;
}

void to_json(core::Json& j, const BatchContextLine& l) {
  // A braced list of string-and-value pairs becomes a JSON object, not an array of arrays. The
  // same form is used for the two small records below.
  j = core::Json{{"id", l.ID}, {"text", l.Text}, {"createdAt", l.CreatedAt}, {"highlight", l.Highlight}};
}

void to_json(core::Json& j, const HypothesisDraft& d) {
  j = core::Json{{"text", d.Text}, {"priority", d.Priority}, {"rationale", d.Rationale}};
}

void to_json(core::Json& j, const SuggestionPreview& p) {
  j = core::Json{{"probeId", p.ProbeID}, {"goal", p.Goal}, {"question", p.Question}};
}

// Unset ids and rungs are written as 0 and unset texts as "", so an idle state has the full set of
// keys. Clients should tell the cases apart by status; only upcoming can be missing.
void to_json(core::Json& j, const SuggestionState& s) {
  j = core::Json::object();
  j["hypothesisId"] = s.HypothesisID;
  j["probeId"] = s.ProbeID;
  j["goal"] = s.Goal;
  j["question"] = s.Question;
  j["rungIndex"] = s.RungIndex;
  j["totalRungs"] = s.TotalRungs;
  j["rungLabel"] = s.RungLabel;
  j["status"] = s.Status;
  if (!s.Upcoming.empty()) j["upcoming"] = s.Upcoming;
}

}  // namespace storage
