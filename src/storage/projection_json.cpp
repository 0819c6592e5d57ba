// JSON forms of the projection: the pull status for the interface and the
// stored question-pack array.
#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "storage/projection.hpp"
#include "storage/store.hpp"

namespace storage {

void to_json(core::Json& j, const LiveSyncStatus& s) {
  j = core::Json::object();
  j["status"] = s.Status;
  if (!s.LastSuccessAt.empty()) j["lastSuccessAt"] = s.LastSuccessAt;
  if (!s.LastAttemptAt.empty()) j["lastAttemptAt"] = s.LastAttemptAt;
  j["interviewOffset"] = s.InterviewOffset;
  j["interviewTotal"] = s.InterviewTotal;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
}

std::string encodeQuestionsJSON(const std::vector<CoreQuestion>& questions) {
  return core::Json(questions).dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::optional<std::string> trimmedOrNull(std::string_view s) {
  auto t = core::trimView(s);
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

}  // namespace storage
