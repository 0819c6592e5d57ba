// Going off the record in any session, and the session's clock. While paused the
// capture keeps running but no audio reaches the recording or the transcript, so
// the recording's time line stands still; each pause is stored where it falls in
// the recording, so the transcript can show where the conversation went off the record.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "storage/store.hpp"

namespace app {

void to_json(core::Json& j, const SessionClock& c) {
  j = core::Json{{"callId", c.CallID}, {"recordedMs", c.RecordedMs}, {"paused", c.Paused}};
}

Status SessionService::ToggleRecordingPause() {
  std::lock_guard toggling(pauseMu);
  int64_t callID;
  {
    std::lock_guard lock(mu);
    if (!cancel) return core::fail("no active recording");
    callID = activeCallID;
  }
  const bool pausing = !recordingPaused;
  // Paused before the offset is read: no later chunk moves the place the pause is stored at.
  recordingPaused = pausing;
  if (callID <= 0) return core::ok();
  auto st = withStore([&](storage::SQLiteStore& s) -> Status {
    if (!pausing) return s.EndCallPause(ctx(), callID);
    return s.BeginCallPause(ctx(), callID, TRY(recordingOffsetMs(callID)));
  });
  if (!st) {
    // The pause itself holds: only where it falls is missing from the transcript.
    sessionLogger("session").error("store pause failed", {{"err", st.error()}, {"paused", pausing}});
    emitError(st.error().message());
  }
  return core::ok();
}

bool SessionService::IsRecordingPaused() { return recordingPaused; }

SessionClock SessionService::GetSessionClock() {
  SessionClock c;
  c.CallID = std::max<int64_t>(0, sessionCallID());
  c.Paused = recordingPaused;
  if (c.CallID > 0)
    if (auto ms = recordingOffsetMs(c.CallID)) c.RecordedMs = *ms;
  return c;
}

}  // namespace app
