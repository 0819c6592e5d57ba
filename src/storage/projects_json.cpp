// JSON forms of the project records.
#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "storage/projects.hpp"

namespace storage {

namespace {
// An empty string leaves its key out altogether, so a reader of the JSON finds no key rather than
// "".
void putIf(core::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A missing ID becomes an explicit null under a key that is still written, unlike with putIf. Both
// arms name core::Json because the conditional needs one common type.
core::Json optionalID(const std::optional<int64_t>& id) { return id ? core::Json(*id) : core::Json(nullptr); }
}  // namespace

// The ID is trimmed before the test, so one that trims to nothing counts as not linked.
bool ResearchBatchSummary::IsCoreBacked() const { return !core::trimView(CoreFolderID).empty(); }

// For example, -3 and 0 give 1, 7 stays 7 and 42 gives 10.
int64_t clampPriority(int64_t priority) { return priority <= 0 ? 1 : priority > 10 ? 10 : priority; }

void to_json(core::Json& j, const ResearchBatchSummary& s) {
  // Replaces whatever j held before; otherwise a key that putIf skips could survive from an
  // earlier value.
  j = core::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["interviewGoal"] = s.InterviewGoal;
  j["hypothesesCount"] = s.HypothesesCount;
  j["sessionsCount"] = s.SessionsCount;
  j["unsyncedInterviews"] = s.UnsyncedInterviews;
  j["activeCallId"] = optionalID(s.ActiveCallID);
  j["createdAt"] = s.CreatedAt;
  j["updatedAt"] = s.UpdatedAt;
  putIf(j, "coreFolderId", s.CoreFolderID);
  putIf(j, "coreDescription", s.CoreDescription);
  putIf(j, "coreCreatedAt", s.CoreCreatedAt);
  putIf(j, "coreUpdatedAt", s.CoreUpdatedAt);
  putIf(j, "deletedAt", s.DeletedAt);
  j["syncState"] = s.SyncState;
  putIf(j, "syncError", s.SyncError);
  j["questionPackVersion"] = s.QuestionPackVersion;
}

void to_json(core::Json& j, const BatchHypothesis& h) {
  j = core::Json::object();
  j["id"] = h.ID;
  j["researchBatchId"] = h.ResearchBatchID;
  j["text"] = h.Text;
  j["priority"] = h.Priority;
  j["score"] = h.Score;
  j["status"] = h.Status;
  j["evidenceCount"] = h.EvidenceCount;
  j["createdAt"] = h.CreatedAt;
  j["updatedAt"] = h.UpdatedAt;
}

void to_json(core::Json& j, const ResearchBatchDetail& d) {
  j = core::Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["interviewGoal"] = d.InterviewGoal;
  // Elements are converted through their own to_json overload. An empty list is still written as
  // [], while an empty Questions below leaves its key out.
  j["hypotheses"] = d.Hypotheses;
  j["calls"] = d.Calls;
  j["activeCallId"] = optionalID(d.ActiveCallID);
  j["createdAt"] = d.CreatedAt;
  j["updatedAt"] = d.UpdatedAt;
  putIf(j, "coreFolderId", d.CoreFolderID);
  putIf(j, "deletedAt", d.DeletedAt);
  j["syncState"] = d.SyncState;
  putIf(j, "syncError", d.SyncError);
  j["questionPackVersion"] = d.QuestionPackVersion;
  if (!d.Questions.empty()) j["questions"] = d.Questions;
}

}  // namespace storage
