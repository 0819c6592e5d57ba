// Project operations. A cloud-backed project is renamed, deleted and restored
// in the cloud first and then mirrored from the cloud's answer; a local-only
// project changes in the store alone. Creation goes to the cloud whenever an
// account is connected. Goals and project hypotheses stay local.
#include "app/app.hpp"
#include "app/services/tracker_ops.hpp"
#include "config/config.hpp"
#include "core/strings.hpp"
#include "livesync/convert.hpp"
#include "livesync/folders.hpp"
#include "velmora/client.hpp"

namespace app {

namespace {

// One limit for all the cloud work of an operation, from getting the client to the last call, and
// not for each call.
constexpr auto kProjectCallTimeout = std::chrono::seconds(20);

using storage::SQLiteStore;

}  // namespace

// Refuses a blank name, then takes one of two ways: a local project without an account, or a cloud
// folder that is then copied into the store. In the second way nothing is stored until the cloud
// has answered, so a failed call leaves no local project behind.
Result<storage::ResearchBatchSummary> App::CreateResearchBatch(std::string_view name) {
  constexpr const char* op = "CreateResearchBatch";
  auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("research batch name is empty");
  auto [ctx, cancel] = core::withTimeout(appCtx_, kProjectCallTimeout);
  auto online = liveSyncClient(ctx);
  // Failing to find out about the account is an error of its own. It does not fall through to a
  // local project, which would then lack its cloud folder.
  if (!online) return tracker::report(opHost(), op, online.error());
  storage::ResearchBatchSummary out;
  Status st;
  if (!online->second) {
    // The callback returns only a status, so the new project leaves it through out. this->ctx() is
    // spelled out because the local ctx hides the method; the store call thus runs on the app's
    // context and not under the 20 s limit.
    st = store_.withCreatedStore([&](SQLiteStore& s) -> Status {
      out = TRY(s.CreateResearchBatch(this->ctx(), trimmed));
      return core::ok();
    });
  } else {
    auto folder = livesync::createOrReuseLiveSyncFolder(ctx, *online->first, trimmed);
    // An unreachable service gets a fixed message and skips the report that other cloud errors go
    // through.
    if (!folder && velmora::IsAPIUnavailable(folder.error())) return core::fail(kVelmoraSyncUnavailable);
    if (!folder) return tracker::report(opHost(), op, folder.error());
    st = store_.withCreatedStore([&](SQLiteStore& s) -> Status {
      // Stores the folder as the cloud returned it, not the name typed by the user.
      out = TRY(s.ApplyCoreFolder(this->ctx(), livesync::toCoreFolder(*folder), std::nullopt));
      return core::ok();
    });
  }
  if (!st) return tracker::report(opHost(), op, st.error());
  return out;
}

Result<std::vector<storage::ResearchBatchSummary>> App::ListResearchBatches() {
  return tracker::read<std::vector<storage::ResearchBatchSummary>>(
      opHost(), [&](SQLiteStore& s) { return s.ListResearchBatches(ctx()); });
}

Result<std::vector<storage::ResearchBatchSummary>> App::ListDeletedResearchBatches() {
  return tracker::read<std::vector<storage::ResearchBatchSummary>>(
      opHost(), [&](SQLiteStore& s) { return s.ListDeletedResearchBatches(ctx()); });
}

Result<storage::ResearchBatchDetail> App::GetResearchBatch(int64_t projectID) {
  return fromStore([&](SQLiteStore& s) { return s.GetResearchBatch(ctx(), projectID); });
}

// A blank name is not refused here as it is on creation: "   " becomes "Untitled project". The
// project id is checked before the store is opened.
Result<storage::ResearchBatchSummary> App::UpdateResearchBatchName(int64_t projectID, std::string_view name) {
  constexpr const char* op = "UpdateResearchBatchName";
  TRY(storage::requireProjectID(projectID));
  auto trimmed = core::trim(name);
  if (trimmed.empty()) trimmed = "Untitled project";
  return tracker::change<storage::ResearchBatchSummary>(
      opHost(), op, [&](SQLiteStore& s) -> Result<storage::ResearchBatchSummary> {
        // The stored row decides the way: a local-only project is renamed and returned on the next
        // line, a cloud-backed one goes on to the cloud. Each TRY leaves the callback on an error,
        // so when the rename call fails the local name stays as it was.
        auto project = TRY(s.GetResearchBatchSummary(ctx(), projectID));
        if (!project.IsCoreBacked()) return s.UpdateResearchBatchName(ctx(), projectID, trimmed);
        // The local name changes only through the cloud's answer.
        auto [cctx, cancel] = core::withTimeout(appCtx_, kProjectCallTimeout);
        auto client = TRY(requireOnlineLiveSync(cctx));
        auto folder = TRY(client->RenameLiveSyncFolder(cctx, project.CoreFolderID,
                                                       velmora::LiveSyncFolderInput{trimmed, std::nullopt}));
        return s.ApplyCoreFolder(ctx(), livesync::toCoreFolder(folder), std::nullopt);
      });
}

// Stays in the store for cloud-backed projects too, so it works offline. The goal is handed on as
// given, with no check of its range here.
Result<storage::ResearchBatchSummary> App::UpdateResearchBatchGoal(int64_t projectID, int goal) {
  return tracker::change<storage::ResearchBatchSummary>(
      opHost(), "UpdateResearchBatchGoal",
      [&](SQLiteStore& s) { return s.UpdateResearchBatchGoal(ctx(), projectID, goal); });
}

// A local-only project is deleted in the store at once. For a cloud-backed one the order is: no
// active calls, a client, the cloud's delete, then the local mark; an error at any step skips
// those after it.
Status App::DeleteResearchBatch(int64_t projectID) {
  if (projectID <= 0) return core::fail("research batch id is required");
  return tracker::change<void>(opHost(), "DeleteResearchBatch", [&](SQLiteStore& s) -> Status {
    auto project = TRY(s.GetResearchBatchSummary(ctx(), projectID));
    if (!project.IsCoreBacked()) return s.DeleteResearchBatch(ctx(), projectID);
    auto [cctx, cancel] = core::withTimeout(appCtx_, kProjectCallTimeout);
    // A running interview keeps its project: refused before the cloud is asked.
    TRY(s.RejectActiveCalls(cctx, projectID));
    auto client = TRY(requireOnlineLiveSync(cctx));
    TRY(client->DeleteLiveSyncFolder(cctx, project.CoreFolderID));
    // Marked as deleted only after the cloud has agreed. RestoreResearchBatch later reads the
    // project's row to get the CoreFolderID it needs.
    return s.TombstoneResearchBatch(ctx(), projectID, "");
  });
}

// Reads the stored row for the folder id, has the cloud restore that folder and applies the answer
// locally. If the cloud call fails, the project stays deleted here.
Result<storage::ResearchBatchSummary> App::RestoreResearchBatch(int64_t projectID) {
  TRY(storage::requireProjectID(projectID));
  return tracker::change<storage::ResearchBatchSummary>(
      opHost(), "RestoreResearchBatch", [&](SQLiteStore& s) -> Result<storage::ResearchBatchSummary> {
        auto project = TRY(s.GetResearchBatchSummary(ctx(), projectID));
        // A local-only project has no cloud folder to bring back, so it is refused before a client
        // is asked for.
        if (!project.IsCoreBacked()) return core::fail("only Core-backed projects can be restored");
        auto [cctx, cancel] = core::withTimeout(appCtx_, kProjectCallTimeout);
        auto client = TRY(requireOnlineLiveSync(cctx));
        auto folder = TRY(client->RestoreLiveSyncFolder(cctx, project.CoreFolderID));
        return s.ApplyCoreFolder(ctx(), livesync::toCoreFolder(folder), std::nullopt);
      });
}

// The text is trimmed before the test, so one made of spaces fails without touching the store, and
// what is stored has no outer blanks. The project id and the priority go to the store unchecked.
Result<storage::BatchHypothesis> App::AddBatchHypothesis(int64_t projectID, std::string_view text, int priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  return tracker::change<storage::BatchHypothesis>(
      opHost(), "AddBatchHypothesis",
      [&](SQLiteStore& s) { return s.AddBatchHypothesis(ctx(), projectID, trimmed, priority); });
}

// The id is that of the hypothesis, not of its project. A blank text is refused, so an edit cannot
// empty a hypothesis.
Result<storage::BatchHypothesis> App::UpdateBatchHypothesis(int64_t id, std::string_view text, int priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  return tracker::change<storage::BatchHypothesis>(opHost(), "UpdateBatchHypothesis", [&](SQLiteStore& s) {
    return s.UpdateBatchHypothesis(ctx(), id, trimmed, priority);
  });
}

Status App::ArchiveBatchHypothesis(int64_t id) {
  return tracker::change<void>(opHost(), "ArchiveBatchHypothesis",
                               [&](SQLiteStore& s) { return s.ArchiveBatchHypothesis(ctx(), id); });
}

// The cloud's folders, for the upload dialog.
Result<std::vector<velmora::Folder>> App::ListVelmoraFolders() { return sync_.listFolders(); }

}  // namespace app
