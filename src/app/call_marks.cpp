// Marks and notes the researcher keeps with a call, during the interview and after,
// and where the call went off the record.
#include "app/app.hpp"

#include "storage/store.hpp"

namespace app {

// A negative offset means the caller gives none: the mark then takes the call's recording offset
// from sessions_, and an error there returns before the store is touched. Zero is a real offset
// and is kept as it is.
Result<storage::CallMark> App::AddCallMark(int64_t callID, int64_t offsetMs, std::string_view note) {
  if (offsetMs < 0) offsetMs = TRY(sessions_.recordingOffsetMs(callID));
  return fromStore([&](storage::SQLiteStore& s) { return s.AddCallMark(ctx(), callID, offsetMs, note); });
}

Result<std::vector<storage::CallMark>> App::ListCallMarks(int64_t callID) {
  return fromStore([&](storage::SQLiteStore& s) { return s.ListCallMarks(ctx(), callID); });
}

Result<std::vector<storage::CallPause>> App::ListCallPauses(int64_t callID) {
  return fromStore([&](storage::SQLiteStore& s) { return s.ListCallPauses(ctx(), callID); });
}

// The id is the mark's own, not the call's, and only the note is passed on, so a mark keeps its
// place in the recording.
Result<storage::CallMark> App::UpdateCallMark(int64_t id, std::string_view note) {
  return fromStore([&](storage::SQLiteStore& s) { return s.UpdateCallMark(ctx(), id, note); });
}

Status App::DeleteCallMark(int64_t id) {
  return withStore([&](storage::SQLiteStore& s) { return s.DeleteCallMark(ctx(), id); });
}

Result<std::string> App::GetCallNotes(int64_t callID) {
  return fromStore([&](storage::SQLiteStore& s) { return s.GetCallNotes(ctx(), callID); });
}

// Goes through withStore because only success or failure comes back; GetCallNotes needs a value
// and goes through fromStore.
Status App::SaveCallNotes(int64_t callID, std::string_view text) {
  return withStore([&](storage::SQLiteStore& s) { return s.SaveCallNotes(ctx(), callID, text); });
}

}  // namespace app
