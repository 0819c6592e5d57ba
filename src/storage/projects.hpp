// Records of projects ("research batches") and their project-level hypotheses,
// with their JSON forms for the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "storage/records.hpp"

namespace storage {

struct ResearchBatchSummary {
  int64_t ID = 0;
  std::string Name;
  int64_t InterviewGoal = 0;
  int64_t HypothesesCount = 0;  // not archived
  int64_t SessionsCount = 0;    // calls of any status
  int64_t UnsyncedInterviews = 0;  // ended calls not (yet) in sync with the cloud
  std::optional<int64_t> ActiveCallID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string CoreFolderID;
  std::string CoreDescription;
  std::string CoreCreatedAt;
  std::string CoreUpdatedAt;
  std::string DeletedAt;
  std::string SyncState;
  std::string SyncError;
  int64_t QuestionPackVersion = 0;

  // Linked to a cloud folder.
  bool IsCoreBacked() const;
};
void to_json(core::Json& j, const ResearchBatchSummary& s);

struct BatchHypothesis {
  int64_t ID = 0;
  int64_t ResearchBatchID = 0;
  std::string Text;
  int64_t Priority = 0;
  double Score = 0;
  std::string Status;
  int64_t EvidenceCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};
void to_json(core::Json& j, const BatchHypothesis& h);

struct ResearchBatchDetail {
  int64_t ID = 0;
  std::string Name;
  int64_t InterviewGoal = 0;
  std::vector<BatchHypothesis> Hypotheses;
  std::vector<EndedCallSummary> Calls;
  std::optional<int64_t> ActiveCallID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string CoreFolderID;
  std::string DeletedAt;
  std::string SyncState;
  std::string SyncError;
  int64_t QuestionPackVersion = 0;
  std::vector<CoreQuestion> Questions;
};
void to_json(core::Json& j, const ResearchBatchDetail& d);

// Priorities live in 1..10: 0 or less becomes 1, above 10 becomes 10.
int64_t clampPriority(int64_t priority);

}  // namespace storage
