// The hypothesis tracker: call-level hypotheses with their project parents,
// the probes and evidence the research worker writes, the choice slate, and the
// researcher's edits and requests that the worker acts on at its next tick.
#include <algorithm>

#include <fmt/format.h>

#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// SQLite reads a NULL integer column as 0, so the NULL test comes first; without it a missing link
// or count would look like a real 0.
std::optional<int64_t> optInt(const sqlite::Stmt& s, int col) {
  return s.isNull(col) ? std::nullopt : std::optional<int64_t>(s.int64(col));
}
// Same rule for reals: a NULL score or confidence stays empty instead of turning into 0.0.
std::optional<double> optReal(const sqlite::Stmt& s, int col) {
  return s.isNull(col) ? std::nullopt : std::optional<double>(s.real(col));
}

// The LEFT JOIN keeps a hypothesis that has no project parent; its three bh columns then come back
// NULL. Callers append their own WHERE, so the text must end right after the join. Both tables
// have an id and a score, hence the h. and bh. prefixes.
constexpr const char* kHypothesisSelect = R"(
  SELECT h.id, h.call_id, h.batch_hypothesis_id, h.text, h.priority, h.score, h.status, h.evidence_count,
         bh.score, bh.status, bh.evidence_count, h.created_at, h.updated_at
  FROM hypotheses h LEFT JOIN batch_hypotheses bh ON bh.id = h.batch_hypothesis_id)";

// Reads by position, so the indexes must follow the column list of kHypothesisSelect exactly: 5 is
// the call's own score, 8 the parent's. A column inserted in the middle shifts every index after
// it.
Hypothesis scanHypothesis(const sqlite::Stmt& s) {
  Hypothesis h;
  h.ID = s.int64(0);
  h.CallID = s.int64(1);
  h.BatchHypothesisID = optInt(s, 2);
  h.Text = s.text(3);
  h.Priority = s.int64(4);
  h.Score = s.real(5);
  h.Status = s.text(6);
  h.EvidenceCount = s.int64(7);
  // Columns 8 to 10 belong to the parent and are NULL together when there is none, so all three go
  // through the optional readers.
  h.BatchScore = optReal(s, 8);
  h.BatchStatus = s.optText(9);
  h.BatchEvidenceCount = optInt(s, 10);
  h.CreatedAt = s.text(11);
  h.UpdatedAt = s.text(12);
  return h;
}

// A NULL source is read as 'system', which lets scanProbe take column 3 as plain text. The names
// carry no table prefix, so this list only fits a query over probes alone.
constexpr const char* kProbeColumns = R"(
  id, call_id, hypothesis_id, COALESCE(source, 'system'), text, rationale, importance, probe_group_id,
  variant_index, validation_status, validation_reason, status, asked_in_batch_id, answered_in_batch_id,
  answered_at, answer_confidence, dismissed_reason, rung_index, parent_probe_id, committed_at,
  committed_in_batch_id, manual_answer_at, created_at, updated_at)";

// Bound by position to the 24 entries of kProbeColumns, 0 to 23. The COALESCE counts as one entry,
// so source is 3 and text is 4.
Probe scanProbe(const sqlite::Stmt& s) {
  Probe p;
  p.ID = s.int64(0);
  p.CallID = s.int64(1);
  p.HypothesisID = optInt(s, 2);
  p.Source = s.text(3);
  p.Text = s.text(4);
  p.Rationale = s.text(5);
  p.Importance = s.real(6);
  p.ProbeGroupID = s.optText(7);
  p.VariantIndex = s.int64(8);
  p.ValidationStatus = s.text(9);
  p.ValidationReason = s.optText(10);
  p.Status = s.text(11);
  p.AskedInBatchID = s.optText(12);
  p.AnsweredInBatchID = s.optText(13);
  p.AnsweredAt = s.optText(14);
  p.AnswerConfidence = optReal(s, 15);
  p.DismissedReason = s.optText(16);
  p.RungIndex = s.int64(17);
  p.ParentProbeID = optInt(s, 18);
  p.CommittedAt = s.optText(19);
  p.CommittedInBatchID = s.optText(20);
  p.ManualAnswerAt = s.optText(21);
  p.CreatedAt = s.text(22);
  p.UpdatedAt = s.text(23);
  return p;
}

// The e. prefix is required because listEvidence joins hypotheses, which has id and created_at
// columns too.
constexpr const char* kEvidenceColumns = R"(
  e.id, e.hypothesis_id, e.probe_id, e.batch_id, e.quote, e.delta, e.reasoning, e.score_before, e.score_after,
  e.saved, e.created_at)";

// Fills Evidence by position twice over: the column numbers follow kEvidenceColumns and the braces
// follow the declaration order of the struct. Reordering either side puts values in the wrong
// fields, and neighbours of the same type, such as the scores before and after, would still
// compile.
Evidence scanEvidence(const sqlite::Stmt& s) {
  return Evidence{s.int64(0), s.int64(1), optInt(s, 2), s.text(3),      s.text(4), s.real(5),
                  s.text(6),  s.real(7),  s.real(8),    s.int64(9) != 0, s.text(10)};
}

// Shared by the three evidence lists below. where and order are pasted into the SQL as text, so
// they must stay fixed fragments written in this file; the one variable value goes in through arg
// and fills the single placeholder in where.
Result<std::vector<Evidence>> listEvidence(sqlite::Conn& c, std::string_view where, std::string_view order,
                                           std::string_view listCtx, int64_t arg) {
  // Evidence rows carry a hypothesis id but no call id, so the join is what lets a caller filter
  // on h.call_id. The direction is applied to the id as well, which keeps rows with equal
  // timestamps in a stable order that reverses cleanly between ASC and DESC.
  auto sql = fmt::format("SELECT {} FROM hypothesis_evidence e JOIN hypotheses h ON h.id = e.hypothesis_id WHERE {} "
                         "ORDER BY e.created_at {}, e.id {}",
                         kEvidenceColumns, where, order, order);
  std::vector<Evidence> out;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanEvidence(s)); }, arg);
  if (!st) return core::fail(core::wrap(listCtx, st.error()));
  return out;
}

// The hypothesis exists and belongs to the active call; returns the call id.
Result<int64_t> activeCallOwning(sqlite::Conn& c, int64_t hypothesisID) {
  auto callID = TRY(requireActiveCall(c));
  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // row matched. Each is tested before the double dereference that compares the call ids.
  auto owner = c.queryOptional<int64_t>("SELECT call_id FROM hypotheses WHERE id = ?", hypothesisID);
  if (!owner) return core::fail(core::wrap("lookup hypothesis call", owner.error()));
  if (!*owner) return core::failf("hypothesis {} not found", hypothesisID);
  if (**owner != callID) return core::failf("hypothesis {} does not belong to the active call", hypothesisID);
  return callID;
}

}  // namespace

// Having no active call is a normal answer here, an empty optional; an error means that the lookup
// itself failed. Readers use this form to return an empty list.
Result<std::optional<int64_t>> lookupActiveCall(sqlite::Conn& c) {
  auto id = activeCallIDTx(c);
  if (!id) return core::fail(core::wrap("lookup active call", id.error()));
  return *id;
}

// The strict form of lookupActiveCall: it turns the empty answer into ErrNoActiveCall, for
// operations that make no sense without a call.
Result<int64_t> requireActiveCall(sqlite::Conn& c) {
  auto id = TRY(lookupActiveCall(c));
  if (!id) return core::fail(ErrNoActiveCall());
  return *id;
}

// Takes a connection rather than a context, so it can run inside a withConn block that is already
// open, as UpdateHypothesis does to return the row it has just written.
Result<Hypothesis> readHypothesis(sqlite::Conn& c, int64_t id) {
  static const std::string sql = fmt::format("{} WHERE h.id = ?", kHypothesisSelect);
  std::optional<Hypothesis> found;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { found = scanHypothesis(s); }, id);
  if (!st) return core::fail(core::wrap("read hypothesis", st.error()));
  if (!found) return core::failf("hypothesis {} not found", id);
  return std::move(*found);
}

// Decides which probes count as active: pending, validated, and without a manual answer, where
// NULL and an empty string both mean no answer. GetActiveProbe and the snapshot take the first row
// as the current probe, so the ORDER BY also decides what is shown first.
Result<std::vector<Probe>> readActiveProbes(sqlite::Conn& c, int64_t callID) {
  // Committed custom probes come first, then opening cards, then the rest, each group by id. With
  // a generated probe 4, an opening card 7 and a committed custom probe 9, the order is 9, 7, 4.
  // The test for 'opening' is exact and matches the rationale that seedOpeningDeck writes.
  static const std::string sql = fmt::format(R"(SELECT {} FROM probes
    WHERE call_id = ? AND status = 'pending' AND validation_status = 'valid'
      AND (manual_answer_at IS NULL OR manual_answer_at = '')
    ORDER BY CASE WHEN source = 'custom' AND COALESCE(committed_at, '') <> '' THEN 0 ELSE 1 END,
             CASE WHEN rationale = 'opening' THEN 0 ELSE 1 END, id ASC)",
                                             kProbeColumns);
  std::vector<Probe> out;
  auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanProbe(s)); }, callID);
  if (!st) return core::fail(core::wrap("list active probes", st.error()));
  return out;
}

// There is no status filter, so archived hypotheses are returned too; a caller that wants only
// live ones must check Status. Ordering by id keeps the list in place when scores or priorities
// change.
Result<std::vector<Hypothesis>> SQLiteStore::ListHypothesesForCall(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<Hypothesis>> {
    static const std::string sql = fmt::format("{} WHERE h.call_id = ? ORDER BY h.id ASC", kHypothesisSelect);
    std::vector<Hypothesis> out;
    auto st = c.query(sql, [&](const sqlite::Stmt& s) { out.push_back(scanHypothesis(s)); }, callID);
    if (!st) return core::fail(core::wrap("list hypotheses", st.error()));
    return out;
  });
}

// Returns an empty list, not an error, when no call is active. The lookup and the listing are
// separate connection blocks, so the call may end in between; the list is still that of the call
// found first.
Result<std::vector<Hypothesis>> SQLiteStore::ListHypothesesForActiveCall(const Context& ctx) {
  auto callID = withConn(ctx, [](sqlite::Conn& c) { return lookupActiveCall(c); });
  if (!callID) return core::fail(callID.error());
  if (!*callID) return std::vector<Hypothesis>{};
  return ListHypothesesForCall(ctx, **callID);
}

Result<Hypothesis> SQLiteStore::GetHypothesis(const Context& ctx, int64_t id) {
  return withConn(ctx, [&](sqlite::Conn& c) { return readHypothesis(c, id); });
}

// Creates the project hypothesis and its copy in the active call as one transaction, so neither
// can exist without the other. Text that is blank after trimming is refused before a transaction
// is opened.
Result<Hypothesis> SQLiteStore::AddHypothesisToActiveBatch(const Context& ctx, std::string_view text,
                                                           int64_t priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  priority = clampPriority(priority);
  // Set inside the transaction and read after it. If the transaction fails, TRY returns first, so
  // the initial 0 never reaches GetHypothesis.
  int64_t hypothesisID = 0;
  TRY(inTx(ctx, "begin add hypothesis transaction", "commit add hypothesis transaction",
           [&](sqlite::Conn& c) -> Status {
             auto now = this->now();
             std::optional<std::pair<int64_t, int64_t>> active;  // (call, project)
             // Read inside the transaction, whose BEGIN IMMEDIATE already holds the write lock, so
             // another connection cannot end the call between this read and the inserts. A call
             // without a project does not qualify and yields the same error as no call at all; if
             // several qualify, the highest id wins.
             auto st = c.query(
                 "SELECT id, research_batch_id FROM calls WHERE status = 'active' AND research_batch_id IS NOT NULL "
                 "ORDER BY id DESC LIMIT 1",
                 [&](const sqlite::Stmt& s) { active = std::pair{s.int64(0), s.int64(1)}; });
             if (!st) return core::fail(core::wrap("read active batch call", st.error()));
             if (!active) return core::fail(ErrNoActiveCall());
             auto [call, project] = *active;
             TRY(wrapped("insert batch hypothesis",
                         c.exec("INSERT INTO batch_hypotheses (research_batch_id, text, priority, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, ?)",
                                project, trimmed, priority, now, now)));
             // Must be read before the next INSERT, which replaces the connection's last row id.
             // The call's row needs it as its link to the parent.
             int64_t parent = c.lastInsertRowID();
             TRY(wrapped("insert call hypothesis",
                         c.exec("INSERT INTO hypotheses (call_id, batch_hypothesis_id, text, priority, created_at, "
                                "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                                call, parent, trimmed, priority, now, now)));
             hypothesisID = c.lastInsertRowID();
             return wrapped("touch research batch",
                            c.exec("UPDATE research_batches SET updated_at = ? WHERE id = ?", now, project));
           }));
  // The inserts set neither score nor status, so the row is read back to return the values the
  // table gave them.
  return GetHypothesis(ctx, hypothesisID);
}

// Changes the call's hypothesis and its project parent together, so both show the same text and
// priority. An archived hypothesis cannot be edited.
Result<Hypothesis> SQLiteStore::UpdateHypothesis(const Context& ctx, int64_t id, std::string_view text,
                                                 int64_t priority) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return core::fail("hypothesis text is empty");
  priority = clampPriority(priority);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<Hypothesis> {
    auto now = this->now();
    auto n = c.exec("UPDATE hypotheses SET text = ?, priority = ?, updated_at = ? WHERE id = ? AND status <> 'archived'",
                    trimmed, priority, now, id);
    if (!n) return core::fail(core::wrap("update hypothesis", n.error()));
    // The row count covers both a missing and an archived row, hence the joint message. Returning
    // here also keeps the parent of an archived hypothesis from being changed.
    if (*n == 0) return core::failf("hypothesis {} not found or archived", id);
    // Without a parent the subquery gives NULL, and id = NULL matches no row, so this updates
    // nothing and still succeeds.
    TRY(wrapped("update linked batch hypothesis",
                c.exec("UPDATE batch_hypotheses SET text = ?, priority = ?, updated_at = ? "
                       "WHERE id = (SELECT batch_hypothesis_id FROM hypotheses WHERE id = ?)",
                       trimmed, priority, now, id)));
    return readHypothesis(c, id);
  });
}

// Marks the rows instead of deleting them, so their evidence stays attached and still appears in
// the evidence lists. The parent in the project is archived as well, not only the call's copy.
// Repeating the call succeeds again and merely moves updated_at.
Status SQLiteStore::ArchiveHypothesis(const Context& ctx, int64_t id) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto now = this->now();
    TRY(wrapped("archive hypothesis",
                c.exec("UPDATE hypotheses SET status = 'archived', updated_at = ? WHERE id = ?", now, id)));
    return wrapped("archive linked batch hypothesis",
                   c.exec("UPDATE batch_hypotheses SET status = 'archived', updated_at = ? "
                          "WHERE id = (SELECT batch_hypothesis_id FROM hypotheses WHERE id = ?)",
                          now, id));
  });
}

Result<std::vector<Probe>> SQLiteStore::GetActiveProbes(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<Probe>> {
    auto callID = TRY(lookupActiveCall(c));
    if (!callID) return std::vector<Probe>{};
    return readActiveProbes(c, *callID);
  });
}

// The current probe is simply the head of the order set in readActiveProbes; an empty optional
// covers both no active call and no active probe.
Result<std::optional<Probe>> SQLiteStore::GetActiveProbe(const Context& ctx) {
  auto probes = TRY(GetActiveProbes(ctx));
  if (probes.empty()) return std::optional<Probe>{};
  return std::optional<Probe>(std::move(probes.front()));
}

// A nonzero probeID dismisses that one probe; 0 dismisses all pending probes of the call that have
// no manual answer. With no active call there is nothing to dismiss, and that counts as success.
Status SQLiteStore::DismissActiveProbe(const Context& ctx, int64_t probeID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto callID = TRY(lookupActiveCall(c));
    if (!callID) return core::ok();
    // The call id and pending conditions hold for both forms, so an id from another call, or one
    // already dismissed, changes no row. The text ends in AND because one more condition is always
    // appended.
    std::string sql =
        "UPDATE probes SET status = 'dismissed', dismissed_reason = 'manual', updated_at = ? "
        "WHERE call_id = ? AND status = 'pending' AND ";
    // A probe named by id is dismissed even if it has a manual answer; only the sweep over all
    // probes spares those.
    auto n = probeID != 0 ? c.exec(sql + "id = ?", now(), *callID, probeID)
                          : c.exec(sql + kNoManualAnswerSQL, now(), *callID);
    return wrapped("dismiss active probe", n);
  });
}

Status SQLiteStore::RegenerateProbeVariants(const Context& ctx, int64_t hypothesisID) {
  // The dismissal and the request are one unit, so the worker never sees the
  // request while the old wordings are still pending.
  return inTx(ctx, "begin regenerate tx", "commit regenerate", [&](sqlite::Conn& c) -> Status {
    // Checked inside the transaction, so the hypothesis still belongs to the active call when the
    // two updates below run.
    auto callID = TRY(activeCallOwning(c, hypothesisID));
    auto now = this->now();
    // Pending probes that already have a manual answer are left alone, so a regenerate does not
    // throw away what was entered for them.
    static const std::string dismiss = fmt::format(
        "UPDATE probes SET status = 'dismissed', dismissed_reason = 'regenerated', updated_at = ? "
        "WHERE call_id = ? AND hypothesis_id = ? AND status = 'pending' AND {}",
        kNoManualAnswerSQL);
    TRY(wrapped("dismiss pending variants", c.exec(dismiss, now, callID, hypothesisID)));
    // The request is a single column on the call, not a queue: asking for hypothesis 5 and then 8
    // before the first is picked up leaves only 8.
    return wrapped("queue probe regenerate",
                   c.exec("UPDATE calls SET probe_regenerate_hypothesis_id = ?, updated_at = ? WHERE id = ?",
                          hypothesisID, now, callID));
  });
}

// Records the choice and clears the slate in one UPDATE, so a reader never sees a chosen
// hypothesis next to the slate it was chosen from.
Status SQLiteStore::SelectHypothesisForProbe(const Context& ctx, int64_t hypothesisID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto callID = TRY(activeCallOwning(c, hypothesisID));
    return wrapped("select hypothesis for probe",
                   c.exec("UPDATE calls SET selected_hypothesis_id = ?, choice_slate_json = NULL, "
                          "choice_slate_batch_id = NULL, updated_at = ? WHERE id = ?",
                          hypothesisID, now(), callID));
  });
}

// Clears the slate but leaves selected_hypothesis_id as it is, so an earlier choice survives. The
// JSON and its batch id are cleared together, as they describe the same slate.
Status SQLiteStore::DismissChoiceSlate(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto callID = TRY(requireActiveCall(c));
    return wrapped("dismiss choice slate",
                   c.exec("UPDATE calls SET choice_slate_json = NULL, choice_slate_batch_id = NULL, updated_at = ? "
                          "WHERE id = ?",
                          now(), callID));
  });
}

Result<std::vector<Evidence>> SQLiteStore::ListEvidenceForActiveCall(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<Evidence>> {
    auto callID = TRY(lookupActiveCall(c));
    if (!callID) return std::vector<Evidence>{};
    return listEvidence(c, "h.call_id = ?", "DESC", "list evidence for active call", *callID);
  });
}

Result<std::vector<Evidence>> SQLiteStore::ListEvidenceForHypothesis(const Context& ctx, int64_t hypothesisID) {
  return withConn(ctx, [&](sqlite::Conn& c) {
    return listEvidence(c, "e.hypothesis_id = ?", "DESC", "list evidence", hypothesisID);
  });
}

// Oldest first, unlike the two lists above, and for the given call whether or not it is active.
Result<std::vector<Evidence>> SQLiteStore::ListStarredEvidenceForCall(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) {
    return listEvidence(c, "h.call_id = ? AND e.saved = 1", "ASC",
                        fmt::format("list starred evidence for call {}", callID), callID);
  });
}

// Returns the new state, so the caller need not read it again. It works by evidence id alone and
// does not require an active call.
Result<bool> SQLiteStore::ToggleEvidenceStar(const Context& ctx, int64_t evidenceID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<bool> {
    auto saved = c.queryOptional<int64_t>("SELECT saved FROM hypothesis_evidence WHERE id = ?", evidenceID);
    if (!saved) return core::fail(core::wrap("read evidence saved flag", saved.error()));
    if (!*saved) return core::failf("evidence {} not found", evidenceID);
    // Any nonzero value counts as starred and toggles to 0; only 0 becomes 1, the exact value
    // ListStarredEvidenceForCall filters on.
    bool next = **saved == 0;
    TRY(wrapped("toggle evidence star",
                c.exec("UPDATE hypothesis_evidence SET saved = ? WHERE id = ?", next, evidenceID)));
    return next;
  });
}

// Returns the anchor batch with up to radius batches on each side in time order, the anchor
// highlighted. A radius below 1 becomes 2, so the result has neighbours whenever the call has
// other batches.
Result<std::vector<BatchContextLine>> SQLiteStore::GetBatchContext(const Context& ctx, std::string_view batchID,
                                                                   int radius) {
  if (radius < 1) radius = 2;
  auto anchor = core::trim(batchID);
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<BatchContextLine>> {
    auto callID = TRY(requireActiveCall(c));
    // Checks the anchor against the active call before the whole timeline is loaded, so an id from
    // an older call gets a clear error.
    auto found = c.queryOptional<int64_t>("SELECT 1 FROM batches WHERE id = ? AND call_id = ?", anchor, callID);
    if (!found) return core::fail(core::wrap("read anchor batch", found.error()));
    if (!*found) return core::failf("batch {} not found for active call", core::quote(anchor));

    std::vector<BatchContextLine> timeline;
    // The id breaks ties between equal timestamps; without it the neighbours of a batch could
    // differ from one call to the next.
    auto st = c.query("SELECT id, text, created_at FROM batches WHERE call_id = ? ORDER BY created_at ASC, id ASC",
                      [&](const sqlite::Stmt& s) { timeline.push_back({s.text(0), s.text(1), s.text(2), false}); },
                      callID);
    if (!st) return core::fail(core::wrap("list batches for context", st.error()));
    auto it = std::find_if(timeline.begin(), timeline.end(), [&](auto& l) { return l.ID == anchor; });
    // The timeline comes from a second statement, so presence is checked again before the iterator
    // is turned into a position.
    if (it == timeline.end()) return core::failf("anchor batch {} missing in call timeline", core::quote(anchor));
    auto p = it - timeline.begin();
    // Signed arithmetic lets p - radius go below zero before it is clamped. With 10 batches,
    // radius 2 and the anchor at 1, from is 0 and to is 3, giving four lines. With the anchor at
    // 9, from is 7 and to is 9, giving three.
    auto from = std::max<std::ptrdiff_t>(p - radius, 0);
    auto to = std::min<std::ptrdiff_t>(p + radius, std::ssize(timeline) - 1);
    // to is inclusive while the range constructor excludes its end, hence the extra 1.
    std::vector<BatchContextLine> out(timeline.begin() + from, timeline.begin() + to + 1);
    // The window starts at from, so the anchor sits at p - from: 1 in the first case above, 2 in
    // the second.
    out[p - from].Highlight = true;
    return out;
  });
}

// Fixes the call id once and uses it for all later reads, so the parts belong to one call even if
// the active call changes meanwhile. Any failing read fails the whole snapshot.
Result<HypothesisSnapshot> SQLiteStore::GetHypothesesSnapshot(const Context& ctx) {
  // Separate reads: the worker may tick in between, which the interface tolerates.
  auto callID = withConn(ctx, [](sqlite::Conn& c) { return lookupActiveCall(c); });
  if (!callID) return core::fail(callID.error());
  HypothesisSnapshot snap;
  // No active call gives an untouched snapshot rather than an error.
  if (!*callID) return snap;
  snap.CallID = **callID;
  snap.Hypotheses = TRY(ListHypothesesForCall(ctx, snap.CallID));
  snap.ActiveProbes = TRY(withConn(ctx, [&](sqlite::Conn& c) { return readActiveProbes(c, snap.CallID); }));
  // Taken from the list just read instead of through GetActiveProbe, so the single probe and the
  // list cannot disagree.
  if (!snap.ActiveProbes.empty()) snap.ActiveProbe = snap.ActiveProbes.front();
  TRY(withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto regen = c.queryValue<int64_t>("SELECT COALESCE(probe_regenerate_hypothesis_id, 0) FROM calls WHERE id = ?",
                                       snap.CallID);
    if (!regen) return core::fail(core::wrap("read pending probe regenerate", regen.error()));
    // NULL was mapped to 0 in the query, so only a real id sets the field.
    if (*regen > 0) snap.PendingRegenerateHypothesisID = *regen;
    auto slate = c.queryValue<std::string>("SELECT COALESCE(choice_slate_json, '') FROM calls WHERE id = ?",
                                           snap.CallID);
    if (!slate) return core::fail(core::wrap("read choice slate", slate.error()));
    // A dismissed slate is NULL and arrives as an empty string, which is not valid JSON, so blank
    // text skips the decoder. Text that is present but does not parse is an error.
    if (!core::trimView(*slate).empty()) {
      auto decoded = decodeChoiceSlate(*slate);
      if (!decoded) return core::fail(core::wrap("parse choice slate json", decoded.error()));
      snap.ChoiceSlate = std::move(*decoded);
    }
    auto summary = c.queryValue<std::string>("SELECT COALESCE(session_summary, '') FROM calls WHERE id = ?",
                                             snap.CallID);
    if (!summary) return core::fail(core::wrap("read session summary", summary.error()));
    snap.SessionSummary = std::move(*summary);
    return core::ok();
  }));
  return snap;
}

}  // namespace storage
