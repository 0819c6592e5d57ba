// Records of the cloud projection: what the pull and the pushes hand to the
// store (folders, interviews, question packs, snapshot pages) and the pull's
// progress row as the interface reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "storage/records.hpp"

namespace storage {

struct CoreFolder {
  std::string ID, Name;
  std::optional<std::string> Description;
  std::string CreatedAt, UpdatedAt;
  std::optional<std::string> DeletedAt;  // present and non-blank: deleted in the cloud

  bool deleted() const;
};

struct CoreInterview {
  std::string ID, Title, Status;
  std::optional<std::string> FolderID, LiveSourceID;
  std::string SourceType, CreatedAt, UpdatedAt, WebURL;
};

struct CoreQuestionPack {
  std::string FolderID;
  std::vector<CoreQuestion> Questions;
  int64_t Version = 0;
};

// One page of the cloud snapshot, as the pull applies it.
struct LiveSyncPage {
  std::vector<CoreFolder> ActiveFolders, DeletedFolders;
  std::vector<CoreInterview> Interviews;
  std::vector<CoreQuestionPack> QuestionPacks;
  int64_t Offset = 0, Limit = 0, TotalInterviews = 0;
  bool HasMore = false, FinalPage = false;
  std::vector<std::string> SeenFolderIDs;  // folders met on earlier pages of the same pull
};

// The pull's progress and outcome ("idle", "syncing", "ok", "offline",
// "unavailable", "error", "stale").
struct LiveSyncStatus {
  std::string Status;
  std::string LastSuccessAt, LastAttemptAt;
  int64_t InterviewOffset = 0, InterviewTotal = 0;
  std::string LastError;
};
void to_json(core::Json& j, const LiveSyncStatus& s);

// A question pack as stored: a JSON array of {"id", "text"}.
std::string encodeQuestionsJSON(const std::vector<CoreQuestion>& questions);

}  // namespace storage
