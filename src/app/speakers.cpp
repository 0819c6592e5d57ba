// Speaker operations of the interface: the respondent confirmation of the active
// call, role setting after the fact, the speaker lists, and the live transcript
// whose labels depend on the confirmation.
#include "app/app.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

// The live transcript's window: the newest 80 lines unless 1 to 200 are asked for.
constexpr int kDefaultLiveLines = 80;
constexpr int kMaxLiveLines = 200;

// The confirmed respondent of the store's active call, or empty.
std::string confirmedRespondent(storage::SQLiteStore& s, const core::Context& ctx) {
  auto active = s.GetActiveCallSummary(ctx);
  if (!active || !active->Active) return {};
  auto state = s.GetSpeakerState(ctx, active->CallID);
  if (!state || state->SpeakerStatus != "confirmed") return {};
  return active->RespondentSpeakerID;
}

// A stored line as the interface shows it: the label the call's respondent gives it,
// and the service's speaker while it is a stable one.
events::TranscriptPayload linePayload(const storage::CallTranscriptLine& l, std::string_view respondent) {
  return {l.BatchID, storage::ResearcherSpeakerLabel(l.SpeakerRole, l.SpeakerID, respondent), l.Text,
          events::formatTimestamp(std::chrono::milliseconds(l.OffsetMs)), l.OffsetMs,
          storage::UnstableSpeakerID(l.SpeakerID) ? "" : l.SpeakerID};
}

}  // namespace

std::string SessionService::formatSpeakerLabelForUI(const storage::BatchSpeakerMeta& meta) {
  std::string respondent;
  // Read beside the writers, so the speech handler never waits for a write lock here.
  auto s = currentReadStore();
  if (!s) s = currentStore();
  if (s) respondent = confirmedRespondent(*s, ctx());
  return storage::ResearcherSpeakerLabel(meta.SpeakerRole, meta.SpeakerID, respondent);
}

Result<std::vector<events::TranscriptPayload>> App::GetLiveTranscript(int limit) {
  std::vector<events::TranscriptPayload> out;
  if (limit < 1 || limit > kMaxLiveLines) limit = kDefaultLiveLines;
  TRY(withReadOnlyStore([&](storage::SQLiteStore& s) -> Status {
    auto active = TRY(s.GetActiveCallSummary(ctx()));
    if (!active.Active) return core::ok();
    auto lines = TRY(s.CallTranscriptLines(ctx(), active.CallID));
    auto respondent = confirmedRespondent(s, ctx());
    auto from = lines.size() > static_cast<std::size_t>(limit) ? lines.end() - limit : lines.begin();
    for (auto it = from; it != lines.end(); ++it) out.push_back(linePayload(*it, respondent));
    return core::ok();
  }));
  return out;
}

Result<std::vector<events::TranscriptPayload>> App::GetCallTranscript(int64_t callID) {
  std::vector<events::TranscriptPayload> out;
  TRY(withStoreForRead([&](storage::SQLiteStore& s) -> Status {
    // The respondent as the stored transcript names it, confirmed during the call or after.
    auto respondent = TRY(s.GetSpeakerState(ctx(), callID)).RespondentSpeakerID;
    for (const auto& l : TRY(s.CallTranscriptLines(ctx(), callID))) out.push_back(linePayload(l, respondent));
    return core::ok();
  }));
  return out;
}

Result<storage::SpeakerStatePayload> App::GetSpeakerState() {
  storage::SpeakerStatePayload out;
  TRY(withStore([&](storage::SQLiteStore& s) -> Status {
    auto active = TRY(s.GetActiveCallSummary(ctx()));
    if (!active.Active) return core::ok();
    out = TRY(s.GetSpeakerState(ctx(), active.CallID));
    return core::ok();
  }));
  return out;
}

Status App::ConfirmRespondentSpeaker(std::string_view speakerID) {
  auto log = sessionLogger("ui");
  auto st = withStore([&](storage::SQLiteStore& s) -> Status {
    auto active = TRY(s.GetActiveCallSummary(ctx()));
    if (!active.Active) return core::ok();
    auto outcome = TRY(s.ConfirmRespondentSpeaker(ctx(), active.CallID, speakerID));
    if (outcome.CursorRewound)
      log.info("worker cursor rewound for speaker confirm",
               {{"rewound_from", outcome.RewoundFrom}, {"rewound_to", outcome.RewoundTo}});
    return core::ok();
  });
  if (!st) {
    emitError(st.error().message());
    return st;
  }
  if (!speakerID.empty()) log.info("respondent speaker confirmed", {{"speaker_id", speakerID}});
  return st;
}

Result<std::vector<storage::EditableSpeaker>> App::ListCallSpeakers(int64_t callID) {
  return fromStore([&](storage::SQLiteStore& s) { return s.ListEditableSpeakers(ctx(), callID); });
}

Status App::UpdateCallSpeakerRoles(int64_t callID, std::string_view respondentID, std::string_view interviewerID) {
  auto st = withStore([&](storage::SQLiteStore& s) -> Status {
    TRY(s.UpdateCallSpeakerRoles(ctx(), callID, respondentID, interviewerID));
    // The stored transcript text carries the new labels from now on.
    return s.FinalizeCallByID(ctx(), callID);
  });
  if (!st) emitError(st.error().message());
  return st;
}

}  // namespace app
