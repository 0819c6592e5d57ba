// Exported operations of the suggestion ladder: the one question offered to the
// interviewer, and the actions on it (ask, skip, answered, not now, skip intro).
#include "app/app.hpp"
#include "app/services/tracker_ops.hpp"

namespace app {

Result<storage::SuggestionState> App::GetActiveSuggestion() {
  return tracker::read<storage::SuggestionState>(opHost(),
                                                 [&](storage::SQLiteStore& s) { return s.GetActiveSuggestion(ctx()); });
}

Status App::ActOnSuggestion(std::string_view action) {
  auto r = tracker::change<storage::SuggestionActionResult>(
      opHost(), "ActOnSuggestion", [&](storage::SQLiteStore& s) { return s.ActOnSuggestion(ctx(), action); });
  if (!r) return core::fail(r.error());
  sessionLogger("ui").info("suggestion.action.applied", {{"action", r->Action},
                                                         {"probe_id", r->ProbeID},
                                                         {"rows_affected", r->RowsAffected},
                                                         {"committed", r->Committed},
                                                         {"eligible", r->Eligible}});
  return core::ok();
}

}  // namespace app
