// Wire records of the cloud service and the client's result records, with
// their JSON forms (snake-case keys, as the service writes them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"

namespace velmora {

using TimePoint = std::chrono::system_clock::time_point;

struct LiveSyncFolder {
  std::string ID, Name;
  std::optional<std::string> Description;
  std::string CreatedAt, UpdatedAt;
  std::optional<std::string> DeletedAt;
};

struct LiveSyncFolderInput {
  std::string Name;
  std::optional<std::string> Description;
};

struct LiveSyncInterview {
  std::string ID, Title, Status;
  std::optional<std::string> FolderID, LiveSourceID;
  std::string SourceType, CreatedAt, UpdatedAt, WebURL;
};

struct LiveSyncQuestion {
  std::string ID, Text;
};

struct LiveSyncQuestionPack {
  std::string FolderID;
  std::vector<LiveSyncQuestion> Questions;
  int64_t Version = 0;
};

struct ReplaceQuestionPackInput {
  std::vector<LiveSyncQuestion> Questions;
  int64_t ExpectedVersion = 0;
};

struct LiveSyncSnapshot {
  std::vector<LiveSyncFolder> ActiveFolders, DeletedFolders;
  std::vector<LiveSyncInterview> Interviews;
  int64_t TotalInterviews = 0;
  int Limit = 0, Offset = 0;
  bool HasMore = false;
  std::vector<LiveSyncQuestionPack> QuestionPacks;
};

struct LiveSyncAccount {
  std::string Username, Plan;
};

struct Folder {
  std::string ID, Name;
};

// The result of interview creation, upload and import.
struct Interview {
  std::string ID, Status, WebURL;
};

struct CreateInterviewInput {
  std::string Title, Description, Notes, FolderID, FolderName;
};

struct UploadLiveSyncInterviewInput {
  std::string LiveSourceID, FolderID, Title, Language, AudioPath;
  std::function<void(int)> OnProgress;  // may be called from another thread
};

struct LiveSessionLease {
  std::string ID, ClientSessionID, Status;
  TimePoint LeaseUntil{};
  int PackMinutes = 0, TokensCharged = 0;
  std::string LLMBaseURL, STTWSURL;
  TimePoint RenewAfter{};
  std::string LeaseToken;
};

struct DeviceAuthorization {
  std::string DeviceCode, UserCode, VerificationURI, VerificationURIComplete;
  int ExpiresIn = 0, Interval = 0;
};

struct AccountStatus {
  bool Connected = false;
};

// The OAuth token, also the token file's content.
struct Token {
  std::string AccessToken, RefreshToken;
  TimePoint ExpiresAt{};  // the zero value: no known expiry
};

// Percent of an upload; see the upload operations.
using ProgressFunc = std::function<void(int)>;

void to_json(core::Json& j, const LiveSyncFolder& v);
void from_json(const core::Json& j, LiveSyncFolder& v);
void to_json(core::Json& j, const LiveSyncFolderInput& v);
void to_json(core::Json& j, const LiveSyncInterview& v);
void from_json(const core::Json& j, LiveSyncInterview& v);
void to_json(core::Json& j, const LiveSyncQuestion& v);
void from_json(const core::Json& j, LiveSyncQuestion& v);
void to_json(core::Json& j, const LiveSyncQuestionPack& v);
void from_json(const core::Json& j, LiveSyncQuestionPack& v);
void to_json(core::Json& j, const ReplaceQuestionPackInput& v);
void from_json(const core::Json& j, LiveSyncSnapshot& v);
void from_json(const core::Json& j, LiveSyncAccount& v);
void to_json(core::Json& j, const Folder& v);
void from_json(const core::Json& j, Folder& v);
void to_json(core::Json& j, const LiveSessionLease& v);
void from_json(const core::Json& j, LiveSessionLease& v);
void from_json(const core::Json& j, DeviceAuthorization& v);
void to_json(core::Json& j, const Token& v);
void from_json(const core::Json& j, Token& v);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the
// local zone; the zero time point is written as Go's zero time.
std::string formatRFC3339(TimePoint t, bool utc = false);
// Parses RFC 3339 ("Z" or a numeric offset); throws std::invalid_argument.
TimePoint parseRFC3339(const std::string& text);

}  // namespace velmora
