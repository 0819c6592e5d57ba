// The interview guide in the store: the project's cached copy of its cloud guide,
// the call's rescaled snapshot and the call's cursor through the questions.
#include "core/strings.hpp"
#include "storage/guide_document.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Rejects zero and negative ids before a connection is taken, so such a caller gets this message
// instead of "not found".
Status requireCall(int64_t callID) {
  if (callID <= 0) return core::fail("call id is required");
  return core::ok();
}

Status requireProject(int64_t projectID) {
  if (projectID <= 0) return core::fail("research batch id is required");
  return core::ok();
}

// An update's change count: 0 means the row does not exist.
Status oneRowChanged(const Result<int64_t>& changed, std::string_view writeCtx, const std::string& missing) {
  if (!changed) return core::fail(core::wrap(writeCtx, changed.error()));
  if (*changed == 0) return core::fail(missing);
  return core::ok();
}

// The trimmed guide of one row; `table` is one of this file's own table names.
Result<std::string> readGuide(sqlite::Conn& c, std::string_view table, int64_t id, std::string_view readCtx,
                              const std::string& missing) {
  // A table name cannot be bound as an SQL parameter, so it is formatted in, while the id is
  // bound. COALESCE turns a NULL guide into '', which leaves an empty optional to mean only that
  // the row is absent.
  auto g = c.queryOptional<std::string>(fmt::format("SELECT COALESCE(guide_json, '') FROM {} WHERE id = ?", table), id);
  if (!g) return core::fail(core::wrap(readCtx, g.error()));
  if (!*g) return core::fail(missing);
  return core::trim(**g);
}

// Carries one row out of the connection block in MoveCallGuide. The guide is already trimmed, and
// projectID is 0 when the call has no batch.
struct CallGuideRow {
  std::string guide;
  GuideCursor cursor;
  int64_t projectID = 0;
};

}  // namespace

// A project without a guide yields an empty string, not an error; MoveCallGuide relies on that to
// decide whether there is something to copy.
Result<std::string> SQLiteStore::GetResearchBatchGuide(const Context& ctx, int64_t projectID) {
  TRY(requireProject(projectID));
  return withConn(ctx, [&](sqlite::Conn& c) {
    return readGuide(c, "research_batches", projectID, "read project guide",
                     fmt::format("research batch {} not found", projectID));
  });
}

// The text is trimmed but not parsed, so a malformed guide is accepted here and first fails where
// ParseGuide reads it.
Status SQLiteStore::SetResearchBatchGuide(const Context& ctx, int64_t projectID, std::string_view text) {
  TRY(requireProject(projectID));
  return withConn(ctx, [&](sqlite::Conn& c) {
    return oneRowChanged(
        c.exec("UPDATE research_batches SET guide_json = ?, updated_at = ? WHERE id = ?", core::trim(text), now(),
               projectID),
        "set project guide", fmt::format("research batch {} not found", projectID));
  });
}

Result<std::string> SQLiteStore::CallGuideJSON(const Context& ctx, int64_t callID) {
  TRY(requireCall(callID));
  return withConn(ctx, [&](sqlite::Conn& c) {
    return readGuide(c, "calls", callID, "read call guide", fmt::format("call {} not found", callID));
  });
}

Status SQLiteStore::SetCallGuide(const Context& ctx, int64_t callID, std::string_view text) {
  TRY(requireCall(callID));
  // A first guide starts at the beginning; a replaced one keeps the researcher's place.
  return withConn(ctx, [&](sqlite::Conn& c) {
    // SQLite evaluates every right-hand side against the row as it was before the update, so both
    // CASE tests see the old guide although the same statement replaces it. A kept question whose
    // block no longer exists in the new guide makes the next StepGuide return to the start.
    return oneRowChanged(c.exec(R"(
        UPDATE calls SET
          guide_block_index = CASE WHEN TRIM(COALESCE(guide_json, '')) = '' THEN 0 ELSE guide_block_index END,
          guide_question_index = CASE WHEN TRIM(COALESCE(guide_json, '')) = '' THEN -1 ELSE guide_question_index END,
          guide_json = ?, updated_at = ?
        WHERE id = ?)",
                                core::trim(text), now(), callID),
                         "set call guide", fmt::format("call {} not found", callID));
  });
}

// Replaces the text and never touches the cursor, even if the stored guide was empty. SetCallGuide
// is the one that resets it for a first guide.
Status SQLiteStore::UpdateCallGuideJSON(const Context& ctx, int64_t callID, std::string_view text) {
  TRY(requireCall(callID));
  return withConn(ctx, [&](sqlite::Conn& c) {
    return oneRowChanged(
        c.exec("UPDATE calls SET guide_json = ?, updated_at = ? WHERE id = ?", core::trim(text), now(), callID),
        "update call guide", fmt::format("call {} not found", callID));
  });
}

// Loads the guide and cursor, lets StepGuide work out the new place, stores it and returns it. At
// either end of the guide the cursor returned may equal the one before.
Result<GuideCursor> SQLiteStore::MoveCallGuide(const Context& ctx, int64_t callID, int direction) {
  TRY(requireCall(callID));
  if (direction != -1 && direction != 1) return core::fail("guide direction must be -1 or 1");
  // This block finishes before the guide is adopted below, because GetResearchBatchGuide and
  // SetCallGuide each take a connection of their own. The defaults 0 and -1 match a fresh
  // GuideCursor.
  auto row = TRY(withConn(ctx, [&](sqlite::Conn& c) -> Result<CallGuideRow> {
    std::optional<CallGuideRow> found;
    auto st = c.query(
        "SELECT COALESCE(guide_json, ''), COALESCE(guide_block_index, 0), COALESCE(guide_question_index, -1), "
        "COALESCE(research_batch_id, 0) FROM calls WHERE id = ?",
        [&](const sqlite::Stmt& s) {
          found = CallGuideRow{core::trim(s.text(0)), {s.int64(1), s.int64(2)}, s.int64(3)};
        },
        callID);
    if (!st) return core::fail(core::wrap("read call guide", st.error()));
    if (!found) return core::failf("call {} not found", callID);
    return std::move(*found);
  }));
  // A call started before its project had a guide picks the guide up on its first move.
  if (row.guide.empty() && row.projectID > 0) {
    auto cached = TRY(GetResearchBatchGuide(ctx, row.projectID));
    if (!cached.empty()) {
      // The stored guide is empty at this point, so SetCallGuide also resets the stored cursor;
      // the two lines after it mirror that in memory. A forward move then goes from (0, -1) to the
      // first question.
      TRY(SetCallGuide(ctx, callID, cached));
      row.guide = cached;
      row.cursor = GuideCursor{};
    }
  }
  // A guide that does not parse returns here, before the cursor is written, so the stored place
  // survives. An empty guide parses to one without blocks, and the step then gives (0, -1).
  auto guide = TRY(ParseGuide(row.guide));
  auto next = StepGuide(guide, row.cursor.BlockIndex, row.cursor.QuestionIndex, direction);
  TRY(withConn(ctx, [&](sqlite::Conn& c) {
    return wrapped("update call guide cursor",
                   c.exec("UPDATE calls SET guide_block_index = ?, guide_question_index = ?, updated_at = ? "
                          "WHERE id = ?",
                          next.BlockIndex, next.QuestionIndex, now(), callID));
  }));
  return next;
}

Result<std::string> SQLiteStore::CallGuideNotesTemplate(const Context& ctx, int64_t callID) {
  TRY(requireCall(callID));
  auto text = TRY(withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    auto g = c.queryOptional<std::string>("SELECT COALESCE(guide_json, '') FROM calls WHERE id = ?", callID);
    if (!g) return core::fail(core::wrap("read call guide notes", g.error()));
    if (!*g) return core::failf("call {} not found", callID);
    return std::move(**g);
  }));
  // A call with no guide parses to the empty guide, so its template comes back as an empty string.
  auto guide = TRY(ParseGuide(text));
  return core::trim(guide.NotesTemplate);
}

}  // namespace storage
