// TrackUIEvent: the interface's analytics never fail it; every problem is logged
// and swallowed.
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "app/app.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// Passes interface events on to the analytics code while keeping failures from the caller.
// TrackUIEvent parses the props here, where parser exceptions become error results, then adds the
// current session's ids and runs Track on the store.
Result<nlohmann::json> decodeProps(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return core::failf("props must be a JSON object, got {}", j.type_name());
    return j;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(e.what());
  }
}

}  // namespace

Status App::TrackUIEvent(std::string_view name, std::string_view propsJSON) {
  auto eventName = core::trim(name);
  // An invalid name ends here without a log line, before the store is touched.
  if (!analytics::ValidateEventName(eventName)) return core::ok();

  auto log = logging::Component("analytics");
  auto props = nlohmann::json::object();
  if (auto text = core::trimView(propsJSON); !text.empty()) {
    // Bad props cost only the props: "[1]" logs a warning and the event is recorded with an empty
    // object.
    auto parsed = decodeProps(text);
    if (parsed) props = std::move(*parsed);
    else log.warn("invalid ui event props", {{"event", eventName}, {"err", parsed.error()}});
  }

  auto ids = sessions_.currentIds();
  analytics::EventScope scope{.callID = ids.callID, .sessionID = ids.sessionID, .projectID = ids.projectID};
  auto st = withStore([&](storage::SQLiteStore& s) {
    return analytics::Track(ctx(), s, eventName, scope, props, analytics::ExperimentsFromEnv());
  });
  if (!st) log.warn("ui event record failed", {{"event", eventName}, {"err", st.error()}});
  return core::ok();
}

}  // namespace app
