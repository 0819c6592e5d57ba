// Projects ("research batches") and their project-level hypotheses: creating,
// renaming, goals, deleting local-only projects, listings with their counts,
// and hypotheses whose edits are carried to every linked call-level copy.
#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Applies to the live and the deleted listing separately.
constexpr int kProjectListLimit = 100;
// Caps the listed calls but not SessionsCount, so a project with 130 calls reports 130 and lists
// the newest 100.
constexpr int kProjectCallsLimit = 100;
// Inclusive: a goal of 10000 is accepted, 10001 is refused.
constexpr int64_t kMaxInterviewGoal = 10000;

// scanSummary reads these columns by position, so a column added or moved here must be added or
// moved there. Callers append their own WHERE and refer to the project as rb. The counts are
// subqueries, which keeps one row per project and gives 0 where nothing matches. In the last one
// NULLIF turns an empty sync state into NULL and COALESCE then into 'unsynced'; it does not ask
// for audio, so it can exceed what ListUnsyncedLocalCalls returns.
constexpr const char* kSummarySelect = R"(
  SELECT rb.id, rb.name, COALESCE(rb.interview_goal, 0),
         (SELECT COUNT(*) FROM batch_hypotheses bh WHERE bh.research_batch_id = rb.id AND bh.status <> 'archived'),
         (SELECT COUNT(*) FROM calls c WHERE c.research_batch_id = rb.id),
         (SELECT c.id FROM calls c WHERE c.research_batch_id = rb.id AND c.status = 'active' ORDER BY c.id DESC LIMIT 1),
         COALESCE(rb.created_at, ''), COALESCE(rb.updated_at, ''), COALESCE(rb.core_folder_id, ''),
         COALESCE(rb.core_description, ''), COALESCE(rb.core_created_at, ''), COALESCE(rb.core_updated_at, ''),
         COALESCE(rb.deleted_at, ''), COALESCE(rb.sync_state, 'unsynced'), COALESCE(rb.sync_error, ''),
         COALESCE(rb.question_pack_version, 0),
         (SELECT COUNT(*) FROM calls c WHERE c.research_batch_id = rb.id AND c.status = 'ended'
            AND COALESCE(NULLIF(c.sync_state, ''), 'unsynced') <> 'synced')
  FROM research_batches rb)";

// The indexes follow the column order of kSummarySelect.
ResearchBatchSummary scanSummary(const sqlite::Stmt& s) {
  ResearchBatchSummary r;
  r.ID = s.int64(0);
  r.Name = s.text(1);
  r.InterviewGoal = s.int64(2);
  r.HypothesesCount = s.int64(3);
  r.SessionsCount = s.int64(4);
  // The subquery yields NULL when no call is active; the field then keeps its default instead of
  // receiving an id of 0.
  if (!s.isNull(5)) r.ActiveCallID = s.int64(5);
  r.CreatedAt = s.text(6);
  r.UpdatedAt = s.text(7);
  r.CoreFolderID = s.text(8);
  r.CoreDescription = s.text(9);
  r.CoreCreatedAt = s.text(10);
  r.CoreUpdatedAt = s.text(11);
  r.DeletedAt = s.text(12);
  r.SyncState = s.text(13);
  r.SyncError = s.text(14);
  r.QuestionPackVersion = s.int64(15);
  r.UnsyncedInterviews = s.int64(16);
  return r;
}

// The argument type is a parameter so that the same lookup serves numeric ids and folder ids. The
// condition is pasted into the SQL and needs one placeholder; values belong in arg. No match is an
// empty optional, which lets each caller word its own "not found" error.
template <class A>
Result<std::optional<ResearchBatchSummary>> summaryWhere(sqlite::Conn& c, std::string_view where, const A& arg) {
  auto sql = fmt::format("{} WHERE {}", kSummarySelect, where);
  std::optional<ResearchBatchSummary> found;
  TRY(c.query(sql, [&](const sqlite::Stmt& s) { found = scanSummary(s); }, arg));
  return found;
}

// Turns a missing project into an error, so callers can use the summary without testing for its
// presence.
Result<ResearchBatchSummary> summaryByID(sqlite::Conn& c, int64_t id) {
  auto found = summaryWhere(c, "rb.id = ?", id);
  if (!found) return core::fail(core::wrap("read research batch", found.error()));
  if (!*found) return core::failf("research batch {} not found", id);
  return std::move(**found);
}

// The most recently changed projects come first, with the id deciding between equal times so that
// the order is stable. The condition must hold no placeholder of its own, because the one bound
// value is the limit.
Result<std::vector<ResearchBatchSummary>> listSummaries(sqlite::Conn& c, std::string_view where) {
  auto sql = fmt::format("{} WHERE {} ORDER BY rb.updated_at DESC, rb.id DESC LIMIT ?", kSummarySelect, where);
  std::vector<ResearchBatchSummary> out;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanSummary(s)); }, kProjectListLimit);
  if (!st) return core::fail(core::wrap("list research batches", st.error()));
  return out;
}

// Column order is shared with scanBatchHypothesis.
constexpr const char* kBatchHypothesisSelect = R"(
  SELECT id, research_batch_id, text, priority, score, status, evidence_count, created_at, updated_at
  FROM batch_hypotheses)";

// Fills the struct by position, so the select, the indexes here and the order of the struct's
// fields must change together.
BatchHypothesis scanBatchHypothesis(const sqlite::Stmt& s) {
  return BatchHypothesis{s.int64(0), s.int64(1), s.text(2), s.int64(3), s.real(4),
                         s.text(5),  s.int64(6), s.text(7), s.text(8)};
}

// Archived hypotheses are found too; only an unknown id is an error.
Result<BatchHypothesis> readBatchHypothesis(sqlite::Conn& c, int64_t id) {
  static const std::string sql = fmt::format("{} WHERE id = ?", kBatchHypothesisSelect);
  std::optional<BatchHypothesis> found;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { found = scanBatchHypothesis(s); }, id);
  if (!st) return core::fail(core::wrap("read batch hypothesis", st.error()));
  if (!found) return core::failf("batch hypothesis {} not found", id);
  return std::move(*found);
}

// Includes archived hypotheses, which HypothesesCount leaves out, so the list can be longer than
// the count.
Result<std::vector<BatchHypothesis>> listBatchHypotheses(sqlite::Conn& c, int64_t projectID) {
  static const std::string sql = fmt::format("{} WHERE research_batch_id = ? ORDER BY id ASC", kBatchHypothesisSelect);
  std::vector<BatchHypothesis> out;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanBatchHypothesis(s)); }, projectID);
  if (!st) return core::fail(core::wrap("list batch hypotheses", st.error()));
  return out;
}

// Takes calls of any status, newest first, so a running call can appear next to the ended ones.
Result<std::vector<EndedCallSummary>> listProjectCalls(sqlite::Conn& c, int64_t projectID) {
  static const std::string sql =
      fmt::format("{} WHERE c.research_batch_id = ? ORDER BY c.id DESC LIMIT ?", kEndedCallSummarySelect);
  std::vector<EndedCallSummary> out;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanEndedCallSummary(s)); }, projectID,
                    kProjectCallsLimit);
  if (!st) return core::fail(core::wrap("list batch calls", st.error()));
  return out;
}

}  // namespace

// Shared with the push methods, so that an unset id of 0 gives the same message everywhere instead
// of a "not found".
Status requireProjectID(int64_t id) {
  if (id < 1) return core::fail("research batch id is required");
  return core::ok();
}

// Makes the summary available on a connection the caller already holds. Inside a transaction it
// sees that transaction's own writes, which LinkLocalBatchToCoreFolder relies on.
Result<ResearchBatchSummary> researchBatchSummaryTx(sqlite::Conn& c, int64_t projectID) {
  return summaryByID(c, projectID);
}

// The text goes straight after WHERE and may end in an ORDER BY. Nothing is bound, so it must be
// complete, fixed SQL.
Result<std::vector<ResearchBatchSummary>> researchBatchSummariesTx(sqlite::Conn& c, std::string_view whereAndOrder) {
  std::vector<ResearchBatchSummary> out;
  TRY(c.query(fmt::format("{} WHERE {}", kSummarySelect, whereAndOrder),
              [&](const sqlite::Stmt& s) { out.push_back(scanSummary(s)); }));
  return out;
}

Result<ResearchBatchSummary> SQLiteStore::GetResearchBatchSummary(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) { return summaryByID(c, projectID); });
}

// Tombstoned projects are returned as well. The id is trimmed to match the form in which
// folderValues stores it.
Result<ResearchBatchSummary> SQLiteStore::GetResearchBatchByCoreFolderID(const Context& ctx,
                                                                         std::string_view folderID) {
  auto id = core::trim(folderID);
  if (id.empty()) return core::fail("core folder id is required");
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ResearchBatchSummary> {
    auto found = summaryWhere(c, "rb.core_folder_id = ?", id);
    if (!found) return core::fail(core::wrap("read research batch by core folder", found.error()));
    if (!*found) return core::failf("research batch for core folder {} not found", id);
    return std::move(**found);
  });
}

// NULL and an empty deleted_at both mean live. ListDeletedResearchBatches uses the opposite test,
// so a project falls into exactly one of the two listings.
Result<std::vector<ResearchBatchSummary>> SQLiteStore::ListResearchBatches(const Context& ctx) {
  return withConn(ctx, [](sqlite::Conn& c) { return listSummaries(c, "COALESCE(rb.deleted_at, '') = ''"); });
}

Result<std::vector<ResearchBatchSummary>> SQLiteStore::ListDeletedResearchBatches(const Context& ctx) {
  return withConn(ctx, [](sqlite::Conn& c) { return listSummaries(c, "COALESCE(rb.deleted_at, '') <> ''"); });
}

// A blank name is refused here, while a rename to blank falls back to a default. The new project
// has no folder and is 'unsynced', which is what ListUnsyncedLocalBatches looks for.
Result<ResearchBatchSummary> SQLiteStore::CreateResearchBatch(const Context& ctx, std::string_view name) {
  auto trimmed = core::trim(name);
  if (trimmed.empty()) return core::fail("research batch name is empty");
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ResearchBatchSummary> {
    auto now = this->now();
    TRY(wrapped("create research batch",
                c.exec("INSERT INTO research_batches (name, sync_state, created_at, updated_at) "
                       "VALUES (?, 'unsynced', ?, ?)",
                       trimmed, now, now)));
    // Reads the row back on the same connection, where the last inserted id still belongs to the
    // insert above.
    return summaryByID(c, c.lastInsertRowID());
  });
}

// Changes the local name and leaves the sync state as it was. For a project linked to a folder the
// name lasts until that folder is applied again, since updateProjectFromFolder writes the cloud's
// name.
Result<ResearchBatchSummary> SQLiteStore::UpdateResearchBatchName(const Context& ctx, int64_t projectID,
                                                                  std::string_view name) {
  TRY(requireProjectID(projectID));
  auto trimmed = core::trim(name);
  if (trimmed.empty()) trimmed = "Untitled project";
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ResearchBatchSummary> {
    auto n = c.exec("UPDATE research_batches SET name = ?, updated_at = ? WHERE id = ?", trimmed, now(), projectID);
    if (!n) return core::fail(core::wrap("update research batch name", n.error()));
    if (*n == 0) return core::failf("research batch {} not found", projectID);
    return summaryByID(c, projectID);
  });
}

// Accepts 0 to 10000. The summary reads a goal that was never set as 0, so the two look the same
// to its readers.
Result<ResearchBatchSummary> SQLiteStore::UpdateResearchBatchGoal(const Context& ctx, int64_t projectID,
                                                                  int64_t goal) {
  TRY(requireProjectID(projectID));
  if (goal < 0) return core::fail("interview goal cannot be negative");
  if (goal > kMaxInterviewGoal) return core::fail("interview goal is too large");
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ResearchBatchSummary> {
    auto n = c.exec("UPDATE research_batches SET interview_goal = ?, updated_at = ? WHERE id = ?", goal, now(),
                    projectID);
    if (!n) return core::fail(core::wrap("update research batch goal", n.error()));
    if (*n == 0) return core::failf("research batch {} not found", projectID);
    return summaryByID(c, projectID);
  });
}

Status SQLiteStore::DeleteResearchBatch(const Context& ctx, int64_t projectID) {
  TRY(requireProjectID(projectID));
  return inTx(ctx, "begin delete research batch transaction", "commit delete research batch transaction",
              [&](sqlite::Conn& c) -> Status {
                // Looked up first so that an unknown id is reported as such; the DELETE below
                // would succeed without removing anything.
                auto exists = c.queryOptional<int64_t>("SELECT 1 FROM research_batches WHERE id = ?", projectID);
                if (!exists) return core::fail(core::wrap("check research batch before delete", exists.error()));
                if (!*exists) return core::failf("research batch {} not found", projectID);
                // Must come before the DELETE, which detaches the calls: a running interview would
                // lose its project midway.
                TRY(rejectActiveCallsTx(c, projectID));
                // The foreign keys drop the project's hypotheses and detach its calls.
                return wrapped("delete research batch",
                               c.exec("DELETE FROM research_batches WHERE id = ?", projectID));
              });
}

Result<ResearchBatchDetail> SQLiteStore::GetResearchBatch(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<ResearchBatchDetail> {
    // Doubles as the existence check: for an unknown project it returns the "not found" error, and
    // the reads below can count on the row.
    auto s = TRY(summaryByID(c, projectID));
    ResearchBatchDetail d;
    d.ID = s.ID;
    d.Name = s.Name;
    d.InterviewGoal = s.InterviewGoal;
    d.ActiveCallID = s.ActiveCallID;
    d.CreatedAt = s.CreatedAt;
    d.UpdatedAt = s.UpdatedAt;
    d.CoreFolderID = s.CoreFolderID;
    d.DeletedAt = s.DeletedAt;
    d.SyncState = s.SyncState;
    d.SyncError = s.SyncError;
    d.QuestionPackVersion = s.QuestionPackVersion;
    d.Hypotheses = TRY(listBatchHypotheses(c, projectID));
    // Holds at most the newest 100 calls.
    d.Calls = TRY(listProjectCalls(c, projectID));
    // The summary carries only the pack's version, so the questions need a read of their own.
    auto pack = c.queryValue<std::string>("SELECT COALESCE(question_pack_json, '') FROM research_batches WHERE id = ?",
                                          projectID);
    if (!pack) return core::fail(core::wrap("read question pack", pack.error()));
    auto questions = decodeQuestions(*pack);
    // A pack that cannot be decoded fails the whole detail rather than showing a project without
    // questions.
    if (!questions) return core::fail(core::wrap("decode question pack", questions.error()));
    d.Questions = std::move(*questions);
    return d;
  });
}

// Does not check that the project exists; an unknown id gives an empty list.
Result<std::vector<EndedCallSummary>> SQLiteStore::ListCallsForBatch(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) { return listProjectCalls(c, projectID); });
}

Result<std::vector<BatchHypothesis>> SQLiteStore::ListBatchHypotheses(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) { return listBatchHypotheses(c, projectID); });
}

Result<BatchHypothesis> SQLiteStore::GetBatchHypothesis(const Context& ctx, int64_t id) {
  return withConn(ctx, [&](sqlite::Conn& c) { return readBatchHypothesis(c, id); });
}

// Stores the hypothesis, its copy for a running call and the project's new change time in one
// transaction, so a failure leaves none of them behind.
Result<BatchHypothesis> SQLiteStore::AddBatchHypothesis(const Context& ctx, int64_t projectID, std::string_view text,
                                                        int64_t priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  // Clamped once, before both inserts, so the project's hypothesis and the call's copy start with
  // the same priority.
  priority = clampPriority(priority);
  int64_t id = 0;
  TRY(inTx(ctx, "begin add batch hypothesis transaction", "commit add batch hypothesis transaction",
           [&](sqlite::Conn& c) -> Status {
             auto now = this->now();
             TRY(wrapped("insert batch hypothesis",
                         c.exec("INSERT INTO batch_hypotheses (research_batch_id, text, priority, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, ?)",
                                projectID, trimmed, priority, now, now)));
             // Has to be taken before the insert into hypotheses, which would replace the last
             // inserted id.
             id = c.lastInsertRowID();
             // A running interview of the project tests the new hypothesis too.
             auto call = c.queryOptional<int64_t>(
                 "SELECT id FROM calls WHERE research_batch_id = ? AND status = 'active' ORDER BY id DESC LIMIT 1",
                 projectID);
             if (!call) return core::fail(core::wrap("read active call for batch", call.error()));
             // Without a running call only the project-level row is added. If several are active,
             // the newest one gets the copy.
             if (*call) {
               // The batch_hypothesis_id is the link by which later edits and archiving reach this
               // copy.
               TRY(wrapped("insert active call hypothesis",
                           c.exec("INSERT INTO hypotheses (call_id, batch_hypothesis_id, text, priority, created_at, "
                                  "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                                  **call, id, trimmed, priority, now, now)));
             }
             // Moves the project up in the listings, which sort by updated_at.
             return wrapped("touch research batch",
                            c.exec("UPDATE research_batches SET updated_at = ? WHERE id = ?", now, projectID));
           }));
  // Read after the commit, so the result includes the columns the table filled in by itself, such
  // as status and score.
  return GetBatchHypothesis(ctx, id);
}

Result<BatchHypothesis> SQLiteStore::UpdateBatchHypothesis(const Context& ctx, int64_t id, std::string_view text,
                                                           int64_t priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  priority = clampPriority(priority);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<BatchHypothesis> {
    auto now = this->now();
    // The condition keeps archived hypotheses from being edited, so zero changed rows means either
    // unknown or archived, as the message says.
    auto n = c.exec(
        "UPDATE batch_hypotheses SET text = ?, priority = ?, updated_at = ? WHERE id = ? AND status <> 'archived'",
        trimmed, priority, now, id);
    if (!n) return core::fail(core::wrap("update batch hypothesis", n.error()));
    if (*n == 0) return core::failf("batch hypothesis {} not found or archived", id);
    // Reaches the copies in all calls, ended ones included, and leaves their status alone. A
    // hypothesis without copies changes no rows, which is not an error.
    TRY(wrapped("update linked call hypotheses",
                c.exec("UPDATE hypotheses SET text = ?, priority = ?, updated_at = ? WHERE batch_hypothesis_id = ?",
                       trimmed, priority, now, id)));
    return readBatchHypothesis(c, id);
  });
}

// Nothing is deleted: the row stays readable and listed, but drops out of HypothesesCount and can
// no longer be edited.
Status SQLiteStore::ArchiveBatchHypothesis(const Context& ctx, int64_t id) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto now = this->now();
    // There is no test of the current status, so archiving twice succeeds and merely renews
    // updated_at.
    auto n = c.exec("UPDATE batch_hypotheses SET status = 'archived', updated_at = ? WHERE id = ?", now, id);
    if (!n) return core::fail(core::wrap("archive batch hypothesis", n.error()));
    if (*n == 0) return core::failf("batch hypothesis {} not found", id);
    return wrapped("archive linked hypotheses",
                   c.exec("UPDATE hypotheses SET status = 'archived', updated_at = ? WHERE batch_hypothesis_id = ?",
                          now, id));
  });
}

}  // namespace storage
