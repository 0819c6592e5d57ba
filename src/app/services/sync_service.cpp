// The sync service. The pull loop runs on the application's background work; an
// immediate pull follows a login. Pushes and uploads: a finished interview's
// audio to the cloud (which transcribes it itself), a whole project (its folder
// created or reused, its question pack seeded, its interviews uploaded),
// everything not yet synced, and question-pack edits with optimistic concurrency.
// Failures before anything is sent are recorded on the call or project so the
// interface lists them; the next sync retries.
#include "app/services/sync_service.hpp"

#include <fmt/format.h>

#include "app/call_audio.hpp"
#include "app/guide_text.hpp"
#include "app/services/account_service.hpp"
#include "app/services/background.hpp"
#include "app/services/event_sink.hpp"
#include "app/user_errors.hpp"
#include "config/config.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "events/payloads.hpp"
#include "livesync/convert.hpp"
#include "livesync/folders.hpp"
#include "livesync/pull.hpp"
#include "storage/store.hpp"
#include "velmora/client.hpp"

namespace app {

namespace {

// Set only by startLoop; pullNow leaves the interval of its livesync::Deps at the default, since
// it pulls once.
constexpr auto kLoopInterval = std::chrono::seconds(30);
constexpr auto kImmediatePullLimit = std::chrono::seconds(120);
// Applied to each call's upload separately, and once more to the folder and question-pack steps of
// a project sync, so syncing a whole project may take far longer than this.
constexpr auto kUploadLimit = std::chrono::seconds(300);
constexpr auto kCloudCallLimit = std::chrono::seconds(20);
constexpr auto kImportLimit = std::chrono::seconds(300);

using storage::SQLiteStore;

// The many forms in which a server without the live-sync API answers, as one message.
core::Error unavailableReplaced(const core::Error& e) {
  // The replacement is a new error that holds only the message, so tests on the error's kind or
  // code must come before this call. Other errors pass through unchanged.
  return velmora::IsAPIUnavailable(e) ? core::Error(kVelmoraSyncUnavailable) : e;
}

// The result is trimmed either way and may still be empty when both are blank: "  " and " Call 7 "
// give "Call 7".
std::string firstNonEmptyTitle(std::string_view a, std::string_view b) {
  auto t = core::trim(a);
  return t.empty() ? core::trim(b) : t;
}

// Blank questions dropped, texts trimmed, missing ids minted.
std::vector<storage::CoreQuestion> normalizeCoreQuestions(std::vector<storage::CoreQuestion> questions) {
  // Order is kept and duplicates stay. The pairs (" q1 ", " Why? "), ("q2", "  ") and ("", "How?")
  // become q1 with "Why?" and a new UUID with "How?"; the second is dropped despite its id.
  std::vector<storage::CoreQuestion> out;
  for (auto& q : questions) {
    auto text = core::trim(q.Text);
    if (text.empty()) continue;
    auto id = core::trim(q.ID);
    out.push_back({id.empty() ? core::newUUID() : id, text});
  }
  return out;
}

// Bar of an upload: the transfer runs from 15 to 95.
int uploadPercent(int p) { return 15 + p * 80 / 100; }

}  // namespace

// The service keeps references to its collaborators and its background tasks capture this, so both
// the collaborators and the service must outlive those tasks. ops_ gets the same store as store_,
// so tracked and direct store calls reach the same database.
SyncService::SyncService(Deps deps)
    : clock_(deps.clock),
      appCtx_(std::move(deps.appCtx)),
      store_(deps.store),
      account_(deps.account),
      events_(deps.events),
      background_(deps.background),
      ops_{deps.store, std::move(deps.emitError)} {}

// The store and the client are looked up when the pull asks for them, not captured once. OpenStore
// goes through openCreated, so a pull can create the database file, and whoever calls it has to
// close the store.
livesync::Deps SyncService::pullDeps() {
  return livesync::Deps{
      .OpenStore = [this] { return store_.openCreated(); },
      .Client = [this] { return account_.api(); },
      .Clock = &clock_,
  };
}

void SyncService::startLoop(const core::Context& ctx) {
  auto deps = pullDeps();
  deps.Interval = kLoopInterval;
  // The task ignores the context handed to it and runs on the captured ctx, which is what ties the
  // loop to the caller's context. Both captures are copies because the task outlives this call.
  background_.go([ctx, deps](const core::Context&) { livesync::Run(ctx, deps); });
}

void SyncService::pullNow() {
  background_.go([this](const core::Context& appCtx) {
    // Derived from the background's context, so the pull ends at the time limit or with the
    // application's work, whichever comes first.
    auto [ctx, cancel] = core::withTimeout(appCtx, kImmediatePullLimit);
    // A failed pull emits nothing here; listeners hear only of success.
    if (livesync::Pull(ctx, pullDeps())) events_.emitNoPayload(events::kLiveSyncPulled);
  });
}

Result<storage::LiveSyncStatus> SyncService::status() {
  // Opened directly instead of through store_, so asking for the status never creates the file,
  // and a missing file reads as "idle" instead of ErrNoDatabaseYet.
  auto opened = storage::OpenExistingSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = &clock_});
  if (!opened) {
    if (errors::is(opened.error(), storage::ErrSQLiteNotExist())) return storage::LiveSyncStatus{.Status = "idle"};
    return core::fail(opened.error());
  }
  // The result is held in st so that the store is closed before an error is returned.
  auto st = (*opened)->GetLiveSyncStatus(ctx());
  (*opened)->Close();
  if (!st) return st;
  // However the server said it, a missing API reads as one state without error text.
  if (st->Status == "unavailable" || velmora::LooksLikeUnavailablePage(st->LastError)) {
    // Only the returned copy changes; nothing is written back to the database.
    st->Status = "unavailable";
    st->LastError.clear();
  }
  st->LastError = userErrorText(st->LastError);  // the row and the log keep the technical text
  return st;
}

// An account that is not connected is no error here, only false in the pair; requireOnline turns
// it into ErrNotConnected. A missing client or a failed Status call is an error in both.
Result<std::pair<std::shared_ptr<velmora::Client>, bool>> SyncService::connection(const core::Context& ctx) {
  auto client = TRY(account_.api());
  auto status = TRY(client->Status(ctx));
  return std::pair{client, status.Connected};
}

Result<std::shared_ptr<velmora::Client>> SyncService::requireOnline(const core::Context& ctx) {
  auto [client, connected] = TRY(connection(ctx));
  if (!connected) return core::fail(velmora::ErrNotConnected());
  return client;
}

// A successful upload goes from "preparing" 0 through "uploading" 15 to 95 and ends with "done"
// 100; the transcript import adds "creating" at 8. A failure emits no closing event, so it shows
// only in the operation's result.
void SyncService::emitUploadProgress(std::string_view stage, int percent) {
  events_.emit(events::kUploadProgress, events::VelmoraUploadProgressPayload{std::string(stage), percent});
}

// Reads the call, prepares the input in a short store access, sends the audio with no store access
// held, then links the call to the cloud interview. It does not report errors to the interface, so
// the batch syncs can count failures and go on while the public wrappers do the reporting.
Result<VelmoraUploadResult> SyncService::uploadCallAudioToCore(int64_t callID, std::string_view title) {
  if (callID <= 0) return core::fail("call id is required");
  auto wantTitle = core::trim(title);
  auto call = TRY(store_.fromStore([&](SQLiteStore& s) { return s.GetCall(ctx(), callID); }));
  // A record with ID 0 means the call does not exist. There is no row to mark, so this returns
  // before recordFailure is available.
  if (call.ID == 0) return core::failf("call {} not found", callID);
  // A call that is already in the cloud returns its stored link without sending anything, so
  // repeating a sync is harmless. An interview id alone is not enough: a call that is neither
  // remote-only nor "synced" is uploaded again.
  if (!call.CoreInterviewID.empty() && (call.RemoteOnly || call.SyncState == "synced"))
    return VelmoraUploadResult{call.CoreInterviewID, call.CoreWebURL};

  // Recorded on the call so its row in the list says why it is not in the cloud.
  auto recordFailure = [&](const core::Error& e) {
    (void)store_.withStore(
        [&](SQLiteStore& s) { return s.MarkCallSyncError(ctx(), callID, unavailableReplaced(e).message()); });
    // The row gets the replaced message, but the caller gets the original error and can still test
    // its kind. A failure to write the row is ignored so that it does not hide this error.
    return core::fail(e);
  };
  auto audio = callAudioPath(call);
  if (!audio) return recordFailure(audio.error());
  // callAudioPath can succeed with an empty path, so that case needs its own check.
  if (audio->empty()) return recordFailure(core::Error("recording file is required"));

  // The limit covers the connection check and the transfer. Store calls use ctx(), the
  // application's context, so a timeout can still be recorded on the call after uctx has expired.
  auto [uctx, cancel] = core::withTimeout(appCtx_, kUploadLimit);
  auto client = requireOnline(uctx);
  if (!client) return recordFailure(client.error());

  velmora::UploadLiveSyncInterviewInput input;
  auto prepared = store_.withStore([&](SQLiteStore& s) -> Status {
    // Obtained before anything is sent, because the id travels with the upload and is what a later
    // pull matches on.
    input.LiveSourceID = TRY(s.EnsureLiveSourceID(ctx(), callID));
    if (call.ResearchBatchID > 0) {
      auto project = TRY(s.GetResearchBatchSummary(ctx(), call.ResearchBatchID));
      // syncResearchBatch links the folder before it uploads, so its calls pass. A single upload
      // from a project without a folder stops here; a call without a project goes up with no
      // folder id.
      if (!project.IsCoreBacked()) return core::fail("sync the project before uploading this interview");
      input.FolderID = project.CoreFolderID;
    }
    // An unreadable language becomes an empty string and does not stop the upload.
    input.Language = s.GetCallSTTLanguage(ctx(), callID).value_or("");
    return core::ok();
  });
  if (!prepared) return recordFailure(prepared.error());

  emitUploadProgress("preparing", 0);
  emitUploadProgress("uploading", 15);
  input.AudioPath = *audio;
  input.Title = firstNonEmptyTitle(wantTitle, call.Name);
  // A transfer at 0, 50 and 100 percent shows as 15, 55 and 95; the last step to 100 waits until
  // the link is stored.
  input.OnProgress = [this](int p) { emitUploadProgress("uploading", uploadPercent(p)); };
  auto uploaded = (*client)->UploadLiveSyncInterview(uctx, input);
  if (!uploaded) return recordFailure(uploaded.error());

  // A failure here leaves the cloud interview in place; the next pull links it by its live source id.
  TRY(store_.withStore([&](SQLiteStore& s) {
    // Stores the title that was sent, so the local name and the cloud name agree. An error here is
    // returned without marking the call as failed.
    return s.MarkCallCoreLinked(ctx(), callID, uploaded->ID, uploaded->WebURL, input.Title);
  }));
  emitUploadProgress("done", 100);
  return VelmoraUploadResult{uploaded->ID, uploaded->WebURL};
}

Result<VelmoraUploadResult> SyncService::uploadCallAudio(int64_t callID, std::string_view title) {
  auto r = uploadCallAudioToCore(callID, title);
  if (!r) return tracker::report(ops_, "UploadCallAudioToCore", unavailableReplaced(r.error()));
  return r;
}

// The empty title makes the upload use the call's own name.
Result<VelmoraUploadResult> SyncService::syncInterview(int64_t callID) {
  auto r = uploadCallAudioToCore(callID, "");
  if (!r) return tracker::report(ops_, "SyncInterview", unavailableReplaced(r.error()));
  return r;
}

// Works on the store the caller has already opened. The ctx parameter carries the network limit
// and hides the method of the same name, hence this->ctx() for the store calls.
Status SyncService::pushLocalQuestionPackIfCoreEmpty(const core::Context& ctx, SQLiteStore& store, int64_t projectID,
                                                     std::string_view folderID) {
  auto detail = TRY(store.GetResearchBatch(this->ctx(), projectID));
  // With nothing to seed, the cloud is not contacted at all.
  if (detail.Questions.empty()) return core::ok();
  auto recordFailure = [&](const core::Error& e) {
    (void)store.MarkResearchBatchSyncError(this->ctx(), projectID, unavailableReplaced(e).message());
    return core::fail(e);
  };
  auto client = requireOnline(ctx);
  if (!client) return recordFailure(client.error());
  auto remote = (*client)->GetQuestionPack(ctx, folderID);
  if (!remote) return recordFailure(remote.error());
  // A cloud pack with questions is the newer truth; only an empty one is seeded from here.
  if (remote->Version > 0 && !remote->Questions.empty()) return core::ok();
  // Sends the version just read as the expected one. A cloud pack at version 3 with no questions
  // is replaced with 3 as the expected version, so a save made by someone else in between is not
  // silently overwritten.
  auto replaced = (*client)->ReplaceQuestionPack(
      ctx, folderID, velmora::ReplaceQuestionPackInput{livesync::toWireQuestions(detail.Questions), remote->Version});
  if (!replaced) return recordFailure(replaced.error());
  (void)store.ApplyQuestionPack(this->ctx(), projectID, livesync::toCorePack(*replaced));
  // Success even if the local copy could not be updated, because the cloud already holds the pack.
  return core::ok();
}

// An error means the folder, the question pack or the database failed. Failed uploads come back as
// a successful result with Failed above zero, so callers must look at the counts.
Result<LiveSyncPushResult> SyncService::syncResearchBatch(int64_t projectID) {
  if (projectID <= 0) return core::fail("research batch id is required");
  auto [sctx, cancel] = core::withTimeout(appCtx_, kUploadLimit);
  std::vector<storage::EndedCallSummary> calls;
  // The calls are only collected inside this access and uploaded after it ends, since each upload
  // makes its own store accesses.
  TRY(store_.withStore([&](SQLiteStore& s) -> Status {
    auto project = TRY(s.GetResearchBatchSummary(ctx(), projectID));
    auto recordFailure = [&](const core::Error& e) {
      (void)s.MarkResearchBatchSyncError(ctx(), projectID, unavailableReplaced(e).message());
      return core::fail(e);
    };
    if (!project.IsCoreBacked()) {
      auto client = requireOnline(sctx);
      if (!client) return recordFailure(client.error());
      auto folder = livesync::createOrReuseLiveSyncFolder(sctx, **client, project.Name);
      if (!folder) return recordFailure(folder.error());
      // The reassigned record carries the new folder id, which the question-pack step below needs.
      project = TRY(s.LinkLocalBatchToCoreFolder(ctx(), projectID, livesync::toCoreFolder(*folder), std::nullopt));
    }
    TRY(pushLocalQuestionPackIfCoreEmpty(sctx, s, projectID, project.CoreFolderID));
    calls = TRY(s.ListUnsyncedLocalCalls(ctx(), projectID));
    return core::ok();
  }));
  LiveSyncPushResult result;
  for (auto& call : calls) {
    // Each upload has its own time limit; one failure does not stop the others.
    if (auto up = uploadCallAudioToCore(call.ID, call.Name)) {
      result.Uploaded++;
    } else {
      result.Failed++;
      result.LastError = unavailableReplaced(up.error()).message();
    }
  }
  // The project's stored error is cleared only after a run without failed uploads, which includes
  // a run with no calls to send.
  if (result.Failed > 0) return result;
  TRY(store_.withStore([&](SQLiteStore& s) { return s.ClearResearchBatchSyncError(ctx(), projectID); }));
  return result;
}

// Only an error is reported to the interface here; a partly failed sync is returned as a normal
// result.
Result<LiveSyncPushResult> SyncService::syncProject(int64_t projectID) {
  auto r = syncResearchBatch(projectID);
  if (!r) return tracker::report(ops_, "SyncResearchBatch", unavailableReplaced(r.error()));
  return r;
}

Result<LiveSyncPushResult> SyncService::syncAllUnsynced() {
  constexpr const char* op = "SyncAllUnsynced";
  // Before the first database there is nothing to push.
  if (auto probe = store_.withStore([](SQLiteStore&) { return core::ok(); });
      !probe && errors::is(probe.error(), ErrNoDatabaseYet()))
    return LiveSyncPushResult{};
  auto projects = tracker::change<std::vector<storage::ResearchBatchSummary>>(
      ops_, op, [&](SQLiteStore& s) { return s.ListUnsyncedLocalBatches(ctx()); });
  if (!projects) return core::fail(projects.error());
  LiveSyncPushResult total;
  for (auto& p : *projects) {
    auto r = syncResearchBatch(p.ID);
    // A project that fails before its uploads counts as one failure, however many calls it has.
    if (!r) {
      total.Failed++;
      total.LastError = unavailableReplaced(r.error()).message();
      continue;
    }
    total.Uploaded += r->Uploaded;
    total.Failed += r->Failed;
    // The check keeps a project without errors from erasing an earlier project's message.
    if (!r->LastError.empty()) total.LastError = r->LastError;
  }
  // What is left, calls without a project included.
  auto calls = tracker::change<std::vector<storage::EndedCallSummary>>(
      ops_, op, [&](SQLiteStore& s) { return s.ListUnsyncedLocalCalls(ctx(), 0); });
  if (!calls) return core::fail(calls.error());
  for (auto& c : *calls) {
    if (auto up = uploadCallAudioToCore(c.ID, c.Name)) {
      total.Uploaded++;
    } else {
      total.Failed++;
      total.LastError = unavailableReplaced(up.error()).message();
    }
  }
  return total;
}

Result<QuestionPackView> SyncService::replaceQuestionPack(int64_t projectID,
                                                          std::vector<storage::CoreQuestion> questions,
                                                          int64_t expectedVersion) {
  constexpr const char* op = "ReplaceQuestionPack";
  if (projectID <= 0) return tracker::refuse(ops_, op, "research batch id is required");
  // Done before the two paths split, so local and cloud packs follow the same rules. A list of
  // blank questions is not refused; it becomes an empty pack.
  auto normalized = normalizeCoreQuestions(std::move(questions));
  return tracker::change<QuestionPackView>(ops_, op, [&](SQLiteStore& s) -> Result<QuestionPackView> {
    auto project = TRY(s.GetResearchBatchSummary(ctx(), projectID));
    if (!project.IsCoreBacked()) {
      // Without a cloud folder no server assigns versions, so the next one is computed here: an
      // edit based on version 4 is stored as 5.
      TRY(s.ApplyQuestionPack(ctx(), projectID, {"", normalized, expectedVersion + 1}));
      return QuestionPackView{normalized, expectedVersion + 1, false};
    }
    // One limit covers the connection check, the replacement and the reload after a conflict.
    auto [cctx, cancel] = core::withTimeout(appCtx_, kCloudCallLimit);
    auto client = TRY(requireOnline(cctx));
    auto replaced = client->ReplaceQuestionPack(
        cctx, project.CoreFolderID,
        velmora::ReplaceQuestionPackInput{livesync::toWireQuestions(normalized), expectedVersion});
    bool reloaded = false;
    if (!replaced) {
      auto* h = replaced.error().as<velmora::HTTPError>();
      // Only a version conflict leads to a reload. Any other failure, including one that is not an
      // HTTPError, is returned and leaves the local pack untouched.
      if (!h || h->Code != "VERSION_CONFLICT") return core::fail(replaced.error());
      // Someone else saved first: their pack wins and the caller's edit is discarded.
      auto current = client->GetQuestionPack(cctx, project.CoreFolderID);
      // When the reload fails too, the caller gets the original conflict, not the reload's error.
      if (!current) return core::fail(replaced.error());
      // This overwrites the error that h was taken from, so h must not be used afterwards.
      replaced = std::move(current);
      reloaded = true;
    }
    auto pack = livesync::toCorePack(*replaced);
    // The server's answer is stored, not the caller's input, so the next edit starts from the
    // right version. If the caller sent 5 and the cloud is at 7, pack 7 is stored and returned
    // with reloaded set, and the next edit sends 7.
    TRY(s.ApplyQuestionPack(ctx(), projectID, pack));
    return QuestionPackView{pack.Questions, pack.Version, reloaded};
  });
}

// Creates a cloud interview and imports the finished transcript and audio into it. Unlike
// uploadCallAudioToCore it neither links the call nor records a failure on it, so each successful
// run creates another interview.
Result<VelmoraUploadResult> SyncService::uploadCallWithTranscript(int64_t callID, std::string_view title,
                                                                  std::string_view description,
                                                                  std::string_view folderID,
                                                                  std::string_view folderName) {
  auto wantTitle = core::trim(title), folder = core::trim(folderID), newFolder = core::trim(folderName);
  if (callID < 1) return core::fail("call id is required");
  if (wantTitle.empty()) return core::fail("interview title is required");
  // The values are already trimmed, so blanks count as missing; exactly one of folder id and new
  // folder name must remain.
  if (folder.empty() && newFolder.empty()) return core::fail("folder is required");
  if (!folder.empty() && !newFolder.empty()) return core::fail("folder_id and folder_name are mutually exclusive");

  // Filled inside the store access and used after it, so the store is not held during the
  // transfer.
  storage::CallDetail call;
  std::vector<storage::Evidence> starred;
  std::vector<storage::CallMark> marks;
  std::string ownNotes;
  TRY(store_.withStore([&](storage::SQLiteStore& s) -> Status {
    call = TRY(s.GetCall(ctx(), callID));
    if (call.ID == 0) return core::failf("call {} not found", callID);
    if (!call.TranscriptFinalized) return core::fail("call transcript is not finalized yet");
    if (core::trimView(call.Transcript).empty()) return core::fail("call transcript is empty");
    starred = TRY(s.ListStarredEvidenceForCall(ctx(), callID));
    marks = TRY(s.ListCallMarks(ctx(), callID));
    ownNotes = TRY(s.GetCallNotes(ctx(), callID));
    return core::ok();
  }));
  auto audio = TRY(callAudioPath(call));
  auto client = TRY(account_.api());

  auto [ictx, cancel] = core::withTimeout(appCtx_, kImportLimit);
  emitUploadProgress("preparing", 0);
  emitUploadProgress("creating", 8);
  // The researcher's own notes once written, else the guide's template; then marks and quotes.
  auto notesTemplate = [&](SQLiteStore& s) { return s.CallGuideNotesTemplate(ctx(), callID); };
  // The template is read only when the saved notes are blank; otherwise the notes are sent
  // untrimmed.
  auto written = core::trim(ownNotes).empty() ? TRY(store_.fromStore(notesTemplate)) : ownNotes;
  auto notes = joinGuideNotes(written, joinGuideNotes(formatMarks(marks), formatStarQuotes(starred)));
  // The import needs the id created here. If creation fails, there is nothing to remove.
  auto created = TRY(client->CreateInterview(
      ictx, velmora::CreateInterviewInput{wantTitle, core::trim(description), notes, folder, newFolder}));
  emitUploadProgress("uploading", 15);
  auto imported = client->ImportCopilot(ictx, created.ID, call.Transcript, audio,
                                        [this](int p) { emitUploadProgress("uploading", uploadPercent(p)); });
  // The removal gets a fresh limit because ictx may be what expired. Its result is ignored and the
  // import's error is returned.
  if (!imported) {
    // An interview without its transcript is of no use in the cloud.
    auto [dctx, dcancel] = core::withTimeout(appCtx_, kCloudCallLimit);
    (void)client->DeleteInterview(dctx, created.ID);
    return core::fail(imported.error());
  }
  emitUploadProgress("done", 100);
  // The id and the address each fall back separately to the created interview's when the import's
  // answer leaves them empty.
  return VelmoraUploadResult{imported->ID.empty() ? created.ID : imported->ID,
                             imported->WebURL.empty() ? created.WebURL : imported->WebURL};
}

Result<std::vector<velmora::Folder>> SyncService::listFolders() {
  auto client = TRY(account_.api());
  auto [cctx, cancel] = core::withTimeout(appCtx_, kCloudCallLimit);
  return client->ListFolders(cctx);
}

}  // namespace app
