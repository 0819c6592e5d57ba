// What the pushes read and record: the unsynced projects and calls, each push's
// outcome on its project or call, question packs from the cloud, and the call
// identity the cloud matches uploads by.
#include <fmt/format.h>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Rejects zero and negative ids up front, before a connection is taken.
Status requireCallID(int64_t id) {
  if (id <= 0) return core::fail("call id is required");
  return core::ok();
}

}  // namespace

Status SQLiteStore::ApplyQuestionPack(const Context& ctx, int64_t projectID, const CoreQuestionPack& pack) {
  TRY(requireProjectID(projectID));
  auto json = encodeQuestionsJSON(pack.Questions);
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    // Only 'error' changes state, to 'synced'. A project that is 'unsynced' stays so, and
    // ListUnsyncedLocalBatches goes on listing it while it has no folder. The stored pack is
    // replaced whatever its version.
    auto n = c.exec("UPDATE research_batches SET question_pack_json = ?, question_pack_version = ?, "
                    "sync_state = CASE WHEN sync_state = 'error' THEN 'synced' ELSE sync_state END, "
                    "sync_error = NULL, updated_at = ? WHERE id = ?",
                    json, pack.Version, now(), projectID);
    if (!n) return core::fail(core::wrap("apply question pack", n.error()));
    // An id that matches no row is reported as an error here, whereas the sync-error methods below
    // ignore it.
    if (*n == 0) return core::failf("research batch {} not found", projectID);
    return core::ok();
  });
}

// Records a successful upload. Setting the interview id and the 'synced' state each suffice to
// take the call out of ListUnsyncedLocalCalls.
Status SQLiteStore::MarkCallCoreLinked(const Context& ctx, int64_t callID, std::string_view interviewID,
                                       std::string_view webURL, std::string_view title) {
  TRY(requireCallID(callID));
  auto id = core::trim(interviewID);
  if (id.empty()) return core::fail("core interview id is required");
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    // The title is bound twice, once for the test and once as the value. It fills an empty name
    // and nothing else: a call named "Intro" keeps that name, and a blank title leaves an empty
    // name as it is.
    auto n = c.exec("UPDATE calls SET core_interview_id = ?, core_web_url = ?, "
                    "name = CASE WHEN COALESCE(name, '') = '' AND ? <> '' THEN ? ELSE name END, "
                    "sync_state = 'synced', sync_error = NULL, updated_at = ? WHERE id = ?",
                    id, trimmedOrNull(webURL), core::trim(title), core::trim(title), now(), callID);
    if (!n) return core::fail(core::wrap("mark call synced", n.error()));
    if (*n == 0) return core::failf("call {} not found", callID);
    return core::ok();
  });
}

// The interview id is not touched, so an ended call with audio and no interview id stays in
// ListUnsyncedLocalCalls and can be tried again.
Status SQLiteStore::MarkCallSyncError(const Context& ctx, int64_t callID, std::string_view message) {
  TRY(requireCallID(callID));
  return withConn(ctx, [&](sqlite::Conn& c) {
    return wrapped("mark call sync error",
                   c.exec("UPDATE calls SET sync_state = 'error', sync_error = ?, updated_at = ? WHERE id = ?",
                          trimmedOrNull(message), now(), callID));
  });
}

// The state 'error' is not 'synced', so a live project without a folder is still listed by
// ListUnsyncedLocalBatches after a failed push.
Status SQLiteStore::MarkResearchBatchSyncError(const Context& ctx, int64_t projectID, std::string_view message) {
  TRY(requireProjectID(projectID));
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    TRY(c.exec("UPDATE research_batches SET sync_state = 'error', sync_error = ?, updated_at = ? WHERE id = ?",
               trimmedOrNull(message), now(), projectID));
    return core::ok();
  });
}

// Clears the message in any state but moves the state only from 'error' to 'synced'; 'unsynced' is
// left alone.
Status SQLiteStore::ClearResearchBatchSyncError(const Context& ctx, int64_t projectID) {
  TRY(requireProjectID(projectID));
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    TRY(c.exec("UPDATE research_batches SET sync_state = CASE WHEN sync_state = 'error' THEN 'synced' "
               "ELSE sync_state END, sync_error = NULL, updated_at = ? WHERE id = ?",
               now(), projectID));
    return core::ok();
  });
}

// Gives back the call's stored id or creates and stores one. Repeated calls return the same id,
// which applyCoreInterviewTx depends on to match an interval of uploads to this call.
Result<std::string> SQLiteStore::EnsureLiveSourceID(const Context& ctx, int64_t callID) {
  TRY(requireCallID(callID));
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    // COALESCE turns a missing id into an empty string, so that an empty optional can only mean
    // that the call does not exist.
    auto current = c.queryOptional<std::string>("SELECT COALESCE(live_source_id, '') FROM calls WHERE id = ?", callID);
    if (!current) return core::fail(core::wrap("read live_source_id", current.error()));
    if (!*current) return core::failf("call {} not found", callID);
    if (!core::trimView(**current).empty()) return std::move(**current);
    auto id = core::newUUID();
    // The new id is returned only once it is stored; a failed write ends here, so no caller gets
    // an id the table does not have.
    TRY_WRAP("mint live_source_id",
             c.exec("UPDATE calls SET live_source_id = ?, updated_at = ? WHERE id = ?", id, now(), callID));
    return id;
  });
}

// A project id of zero or less lists the calls of all projects, oldest first.
Result<std::vector<EndedCallSummary>> SQLiteStore::ListUnsyncedLocalCalls(const Context& ctx, int64_t projectID) {
  // A call qualifies when it has ended, has audio and has no interview id yet. A state of NULL
  // counts as 'unsynced'. The SQL is built once and reused by later calls.
  static const std::string base = fmt::format(
      "{} WHERE COALESCE(c.core_interview_id, '') = '' AND COALESCE(c.audio_path, '') <> '' "
      "AND COALESCE(c.sync_state, 'unsynced') <> 'synced' AND c.status = 'ended'",
      kEndedCallSummarySelect);
  static const std::string all = base + " ORDER BY c.id ASC";
  static const std::string ofProject = base + " AND c.research_batch_id = ? ORDER BY c.id ASC";
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<EndedCallSummary>> {
    std::vector<EndedCallSummary> out;
    auto collect = [&](const sqlite::Stmt& s) { out.push_back(scanEndedCallSummary(s)); };
    auto st = projectID > 0 ? c.query(ofProject, collect, projectID) : c.query(all, collect);
    if (!st) return core::fail(core::wrap("list unsynced calls", st.error()));
    return out;
  });
}

Result<std::vector<ResearchBatchSummary>> SQLiteStore::ListUnsyncedLocalBatches(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<ResearchBatchSummary>> {
    // Condition and order travel in one string, and no limit is added, so this returns all
    // matching projects, unlike the listings for display.
    auto list = researchBatchSummariesTx(c,
                                         "COALESCE(rb.core_folder_id, '') = '' AND COALESCE(rb.deleted_at, '') = '' "
                                         "AND COALESCE(rb.sync_state, 'unsynced') <> 'synced' ORDER BY rb.id ASC");
    if (!list) return core::fail(core::wrap("list unsynced batches", list.error()));
    return list;
  });
}

}  // namespace storage
