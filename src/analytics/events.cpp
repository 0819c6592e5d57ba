// Recording one interface event: name check, the subject id minted on first use,
// the row itself and its "ui.event" log line.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/json_text.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"
#include "storage/store.hpp"

namespace analytics {

namespace {

// Turns an interface event into a stored row and a log line. Track is the full path: it obtains
// the subject id, completes the experiment assignments, then passes ordinary events to Record and
// sends exposures that name an experiment through the once-only insert. Both routes build the row
// with eventRow, which validates it, and log only after the insert succeeds.
constexpr std::size_t kMaxEventName = 128;

bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// The row of a valid event, or the validation error.
Result<storage::UIEventInsert> eventRow(std::string_view name, std::string_view subject, const EventScope& scope,
                                        const nlohmann::json& props, const Assignments& assignments) {
  TRY(ValidateEventName(name));
  auto subjectID = core::trim(subject);
  if (subjectID.empty()) return core::fail("subject_id is required");
  // Props that are not an object, null included, are stored as "{}".
  return storage::UIEventInsert{
      .Event = core::trim(name),
      .SubjectID = subjectID,
      .CallID = scope.callID,
      .SessionID = scope.sessionID,
      .ResearchBatchID = scope.projectID,
      .PropsJSON = props.is_object() ? dumpJson(props) : "{}",
      .ExperimentsJSON = dumpJson(nlohmann::json(assignments)),
  };
}

void logRecorded(const storage::UIEventInsert& row) {
  logging::WithSession("analytics", row.CallID, row.SessionID, row.ResearchBatchID)
      .info("ui.event", {{"event", row.Event},
                         {"subject_id", row.SubjectID},
                         {"props_json", row.PropsJSON},
                         {"experiments_json", row.ExperimentsJSON}});
}

}  // namespace

Status ValidateEventName(std::string_view name) {
  auto n = core::trimView(name);
  if (n.empty()) return core::fail("event name is empty");
  // The limit counts bytes after trimming: 128 pass, 129 fail.
  if (n.size() > kMaxEventName) return core::fail("event name too long");
  // The first character has a stricter test than the rest, so "1st" and "_x" fail although all
  // their characters are allowed; the empty check above makes front() valid.
  if (n.front() < 'a' || n.front() > 'z' || !std::all_of(n.begin(), n.end(), isNameChar))
    return core::fail("invalid event name");
  return core::ok();
}

Result<std::string> SubjectID(const Context& ctx, storage::SQLiteStore& store) {
  auto [stored, found] = TRY(store.GetAnalyticsSubjectID(ctx));
  if (found) return stored;
  // Another store may mint its own at the same moment: the stored one wins.
  return TRY_WRAP("persist analytics subject", store.ClaimAnalyticsSubjectID(ctx, core::newUUID()));
}

Status Record(const Context& ctx, storage::SQLiteStore& store, std::string_view name, std::string_view subject,
              const EventScope& scope, const nlohmann::json& props, const Assignments& assignments) {
  auto row = TRY(eventRow(name, subject, scope, props, assignments));
  TRY(store.InsertUIEvent(ctx, row));
  logRecorded(row);
  return core::ok();
}

Status Track(const Context& ctx, storage::SQLiteStore& store, std::string_view name, const EventScope& scope,
             const nlohmann::json& props, const std::vector<Experiment>& experiments) {
  // The name is not checked until eventRow, so a caller that skips validation can store a subject
  // id and assignments for an event that is then rejected.
  auto subject = TRY(SubjectID(ctx, store));
  auto assignments = TRY(ExperimentAssignments(ctx, store, subject, experiments));
  auto experiment = props.is_object() ? props.find("experiment") : props.end();
  // The order of the tests matters: get_ref throws on a value that is not a string. An exposure
  // whose experiment is missing or blank is recorded as an ordinary event, every time it arrives.
  bool exposure = core::trimView(name) == kExposureEvent && experiment != props.end() && experiment->is_string() &&
                  !core::trimView(experiment->get_ref<const std::string&>()).empty();
  if (!exposure) return Record(ctx, store, name, subject, scope, props, assignments);

  auto row = TRY(eventRow(name, subject, scope, props, assignments));
  // A false result means no row was added: nothing is logged, and the caller still gets success.
  if (TRY(store.InsertUIExposureEventOnce(ctx, row, experiment->get_ref<const std::string&>()))) logRecorded(row);
  return core::ok();
}

}  // namespace analytics
