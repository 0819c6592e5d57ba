// JSON forms of the sync results.
#include <nlohmann/json.hpp>

#include "app/sync_records.hpp"

namespace app {

void to_json(core::Json& j, const VelmoraUploadResult& r) {
  j = core::Json{{"interviewId", r.InterviewID}, {"webUrl", r.WebURL}};
}

// Both counts are written even when 0, while an empty string leaves its key out: three uploads
// without error, ID or address give {"uploaded":3,"failed":0}, so readers must expect missing
// keys.
void to_json(core::Json& j, const LiveSyncPushResult& r) {
  j = core::Json{{"uploaded", r.Uploaded}, {"failed", r.Failed}};
  if (!r.LastError.empty()) j["lastError"] = r.LastError;
  if (!r.InterviewID.empty()) j["interviewId"] = r.InterviewID;
  if (!r.WebURL.empty()) j["webUrl"] = r.WebURL;
}

void to_json(core::Json& j, const QuestionPackView& v) {
  j = core::Json{{"questions", v.Questions}, {"version", v.Version}, {"reloaded", v.Reloaded}};
}

}  // namespace app
