// Results of the sync and upload operations, with their JSON forms for the interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "storage/records.hpp"

namespace app {

// What the user sees when the server has no live-sync API.
inline constexpr const char* kVelmoraSyncUnavailable =
    "Velmora sync isn't available on this server yet. Projects already on this Mac stay available.";

struct VelmoraUploadResult {
  std::string InterviewID, WebURL;
};
void to_json(core::Json& j, const VelmoraUploadResult& r);

struct LiveSyncPushResult {
  int64_t Uploaded = 0, Failed = 0;
  std::string LastError, InterviewID, WebURL;
};
void to_json(core::Json& j, const LiveSyncPushResult& r);

struct QuestionPackView {
  std::vector<storage::CoreQuestion> Questions;
  int64_t Version = 0;
  bool Reloaded = false;  // the cloud's pack replaced the caller's after a version conflict
};
void to_json(core::Json& j, const QuestionPackView& v);

}  // namespace app
