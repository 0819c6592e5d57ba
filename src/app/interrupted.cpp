// Interviews a crash left behind: calls still active in the store that no session of
// this process records. The interface tells the user of the latest one at start; it
// is then finished as it is or continued in a new run, and a new interview finishes
// it first, so a call is never resumed without the user asking for it. Lines its run
// could not store are stored before it is finished, or by the run that continues it.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/call_recording.hpp"
#include "app/transcript_line_journal.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "storage/store.hpp"

namespace app {

core::Error errNotInterrupted() { return core::Error("the interview is no longer interrupted"); }

void to_json(core::Json& j, const InterruptedInterview& v) {
  j = core::Json{{"callId", v.CallID},       {"projectId", v.ProjectID}, {"projectName", v.ProjectName},
                 {"callName", v.CallName},   {"startedAt", v.StartedAt}, {"recordedMs", v.RecordedMs},
                 {"lines", v.Lines},         {"recordingOnly", v.RecordingOnly}};
}

int64_t SessionService::sessionCallID() {
  std::lock_guard lock(mu);
  if (!cancel) return 0;
  return activeCallID > 0 ? activeCallID : -1;
}

Result<std::optional<InterruptedInterview>> SessionService::GetInterruptedInterview() {
  std::lock_guard finalizing(finalizeMu);
  auto held = sessionCallID();
  // A start that has not picked its call yet finishes or resumes the interrupted ones itself.
  if (held < 0) return std::nullopt;
  auto cfg = TRY(config::Load());
  std::optional<InterruptedInterview> out;
  TRY(withStoreForRead([&](storage::SQLiteStore& s) -> Status {
    auto ids = TRY(s.ActiveCallIDs(ctx()));
    std::erase(ids, held);
    if (ids.empty()) return core::ok();
    auto call = TRY(s.GetCall(ctx(), ids.back()));
    auto lines = TRY(s.CallTranscriptLines(ctx(), call.ID));
    auto unstored = TRY(readTranscriptJournal(transcriptJournalPath(s.path(), call.ID)));
    std::erase_if(unstored, [&](const storage::PendingTranscriptLine& u) {
      return u.callID != call.ID || std::ranges::any_of(lines, [&](const auto& l) { return l.BatchID == u.batchID; });
    });
    auto recorded = TRY(recordedMs(cfg.RecordingsDir, call.ID));
    out = InterruptedInterview{.CallID = call.ID,
                               .ProjectID = call.ResearchBatchID,
                               .ProjectName = call.ResearchBatchName,
                               .CallName = call.Name,
                               .StartedAt = call.StartedAt,
                               .RecordedMs = recorded,
                               .Lines = static_cast<int64_t>(lines.size() + unstored.size()),
                               .RecordingOnly = call.RecordingOnly};
    return core::ok();
  }));
  return out;
}

Status SessionService::FinishInterruptedInterview(int64_t callID) {
  auto st = [&]() -> Status {
    if (callID <= 0) return core::fail("call id is required");
    auto cfg = TRY(config::Load());
    std::lock_guard finalizing(finalizeMu);
    if (sessionCallID() == callID) return core::fail(errNotInterrupted());
    return withStore([&](storage::SQLiteStore& s) -> Status {
      auto active = TRY(s.ActiveCallIDs(ctx()));
      if (std::ranges::find(active, callID) == active.end()) return core::fail(errNotInterrupted());
      return finishInterruptedCall(s, callID, cfg.RecordingsDir);
    });
  }();
  if (!st) emitError(fmt::format("FinishInterruptedInterview: {}", st.error().message()));
  return st;
}

Status SessionService::ContinueInterruptedInterview(int64_t callID) {
  if (callID <= 0) {
    emitError("ContinueInterruptedInterview: call id is required");
    return core::fail("call id is required");
  }
  StartRequest req{.continueCallID = callID};
  auto found = withStore([&](storage::SQLiteStore& s) -> Status {
    auto call = TRY(s.GetCall(ctx(), callID));
    if (call.ID == 0) return core::fail(fmt::format("No interview {}", callID));
    req.projectID = call.ResearchBatchID;
    req.recordingOnly = call.RecordingOnly;
    req.language = TRY(s.GetCallSTTLanguage(ctx(), callID));
    return core::ok();
  });
  if (!found) {
    emitError(fmt::format("ContinueInterruptedInterview: {}", found.error().message()));
    return found;
  }
  // The start checks, once it holds the capture slot, that the call is still interrupted.
  return startSession(req);
}

Status SessionService::finishInterruptedCalls(storage::SQLiteStore& s, const std::string& dir) {
  auto ids = TRY(s.ActiveCallIDs(core::Context()));
  // One call that cannot be ended is reported and does not keep a new interview from starting.
  for (auto id : ids)
    if (auto st = finishInterruptedCall(s, id, dir); !st) emitError(st.error().message());
  return core::ok();
}

Status SessionService::finishInterruptedCall(storage::SQLiteStore& s, int64_t callID, const std::string& dir) {
  auto log = logging::Component("session").with({{"call_id", callID}});
  log.info("finishing interrupted call");
  TRY(storeLinesLeftUnstored(s.path(), callID));
  TRY(endCallWithRecording(s, callID, dir, log));
  return core::ok();
}

}  // namespace app
