// Call lifecycle: starting a call (which ends every other active call first),
// finalising a call's transcript with or without ending it, and the small
// per-call settings (profile, language, recording path).
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"

namespace storage {

namespace {

// Pending probes without a manual answer are retired when their call ends.
constexpr const char* kPendingWithoutManualAnswer =
    "status = 'pending' AND (manual_answer_at IS NULL OR manual_answer_at = '')";

}  // namespace

// Built once, on first use, and shared by reference. ActiveCallID returns it unwrapped, so that
// having no call running can be told apart from a failed read.
const core::Error& ErrNoActiveCall() {
  static const core::Error e = core::Error::sentinel("no active call");
  return e;
}

// Works on the caller's connection and opens no transaction itself. Callers run it inside inTx so
// that the transcript, the status and the probe changes belong to one unit. The change counts are
// not checked, so an id that matches no row is not reported by the updates here.
Status finalizeCallTx(sqlite::Conn& c, int64_t callID, bool end, std::string_view now) {
  auto text = TRY(materializeCallTranscriptTx(c, callID));
  TRY(wrapped("write materialized transcript",
              c.exec("UPDATE calls SET transcript = ?, transcript_finalized_at = ?, updated_at = ? WHERE id = ?", text,
                     now, now, callID)));
  // With end false only the transcript columns and updated_at change. The call stays active and
  // its pending probes stay open.
  if (!end) return core::ok();
  // The status condition leaves a call that has already ended untouched. NULLIF turns an empty
  // ended_at into NULL, so NULL and '' both count as unset and receive now, while an end time
  // already present is kept.
  TRY(wrapped(fmt::format("end call {}", callID),
              c.exec("UPDATE calls SET status = 'ended', ended_at = COALESCE(NULLIF(ended_at, ''), ?), updated_at = ? "
                     "WHERE id = ? AND status = 'active'",
                     now, now, callID)));
  // The text is formatted once because it contains only constant fragments; the time and the call
  // id are bound on each run. It also runs when the update above matched nothing, so ending a call
  // again still retires probes left pending on it.
  static const std::string dismiss = fmt::format(
      "UPDATE probes SET status = 'dismissed', dismissed_reason = 'call_ended', updated_at = ? WHERE call_id = ? AND {}",
      kPendingWithoutManualAnswer);
  return wrapped(fmt::format("dismiss pending probes for call {}", callID), c.exec(dismiss, now, callID));
}

// A blank language is allowed, because startCall trims it and falls back to "en".
Result<int64_t> SQLiteStore::StartCall(const Context& ctx, int64_t projectID, std::string_view language) {
  return startCall(ctx, projectID, language, false);
}

// A recording-only call is fixed to "en", keeps an empty question list and gets no opening deck.
Result<int64_t> SQLiteStore::StartRecordingCall(const Context& ctx, int64_t projectID) {
  return startCall(ctx, projectID, "en", true);
}

// Checks the batch, ends every active call, retires their probes, inserts the new row and seeds
// it, all as one transaction. The order matters: the old calls must be ended before the insert, or
// the new call would be listed among the active ones and ended too.
Result<int64_t> SQLiteStore::startCall(const Context& ctx, int64_t projectID, std::string_view language,
                                       bool recordingOnly) {
  // Declared outside the lambda because unit can return only a Status. A retried attempt simply
  // overwrites it with the id of its own insert.
  int64_t callID = 0;
  auto unit = [&](sqlite::Conn& c) -> Status {
    // One timestamp serves the whole attempt, so a call ended here without an earlier end time
    // gets an ended_at equal to the new call's started_at.
    auto now = this->now();
    // A batch counts as present when deleted_at is NULL or ''. The two checks that follow keep a
    // failed query apart from a batch that is absent or deleted.
    auto exists = c.queryOptional<int64_t>(
        "SELECT 1 FROM research_batches WHERE id = ? AND (deleted_at IS NULL OR deleted_at = '')", projectID);
    if (!exists) return core::fail(core::wrap("check research batch", exists.error()));
    if (!*exists) return core::failf("research batch {} not found", projectID);

    // The ids are gathered before any call is finalised, so the SELECT is finished by the time its
    // rows are updated. SQLite does not define whether a running SELECT sees such changes. There
    // is no filter on the batch: active calls of other projects end as well.
    std::vector<int64_t> previous;
    TRY(wrapped("list previous active calls",
                c.query("SELECT id FROM calls WHERE status = 'active' ORDER BY id ASC",
                        [&](const sqlite::Stmt& s) { previous.push_back(s.int64(0)); })));
    for (int64_t id : previous) {
      if (auto st = finalizeCallTx(c, id, true, now); !st)
        return core::fail(core::wrap(fmt::format("finalize previous active call {}", id), st.error()));
    }
    // This covers every ended call, not just those in previous, so it also retires probes still
    // pending on calls that ended earlier. It must follow the loop, which is what gives the
    // previous calls their 'ended' status.
    static const std::string dismiss = fmt::format(
        "UPDATE probes SET status = 'dismissed', dismissed_reason = 'call_ended', updated_at = ? "
        "WHERE {} AND call_id IN (SELECT id FROM calls WHERE status = 'ended')",
        kPendingWithoutManualAnswer);
    TRY(wrapped("dismiss pending probes from previous call", c.exec(dismiss, now)));

    auto lang = core::trim(language);
    if (lang.empty()) lang = "en";
    // The call gets its own copy of the batch's question pack, so later edits to the batch leave
    // the call's questions alone. Decoding only validates the pack; the original text is stored.
    // An empty pack and a recording-only call both keep "[]".
    std::string questions = "[]";
    if (!recordingOnly) {
      auto pack = c.queryValue<std::string>("SELECT question_pack_json FROM research_batches WHERE id = ?", projectID);
      if (!pack) return core::fail(core::wrap("copy question pack", pack.error()));
      if (!pack->empty()) {
        if (auto decoded = decodeQuestions(*pack); !decoded)
          return core::fail(core::wrap("decode questions", decoded.error()));
        questions = *pack;
      }
    }
    auto ins = c.exec(
        "INSERT INTO calls (research_batch_id, status, recording_only, schema_version, profile_json, stt_language, "
        "live_source_id, sync_state, call_questions_json, started_at, updated_at) "
        "VALUES (?, 'active', ?, 1, '{}', ?, ?, 'unsynced', ?, ?, ?)",
        projectID, recordingOnly, lang, core::newUUID(), questions, now, now);
    if (!ins) return core::fail(core::wrap("insert active call", ins.error()));
    // Has to be read straight after the insert, since any later insert on this connection would
    // change the value. The seeding below needs it too.
    callID = c.lastInsertRowID();
    // A live interview starts with its opening suggestions, seeded in this transaction.
    return recordingOnly ? core::ok() : seedOpeningDeck(c, callID, lang, now);
  };
  // Each retry runs the whole unit again, with a fresh time, a fresh UUID and a new look at which
  // calls are active.
  TRY(retrySQLiteBusy(
      ctx, [&] { return inTx(ctx, "begin start call transaction", "commit start call transaction", unit); }, clock()));
  return callID;
}

// Having no active call is a success here, whereas ActiveCallID reports it as an error. The id is
// looked up inside the same transaction that ends the call, so both steps work on the same state.
Status SQLiteStore::FinalizeActiveCall(const Context& ctx) {
  return retrySQLiteBusy(
      ctx,
      [&] {
        return inTx(ctx, "begin finalize call tx", "", [&](sqlite::Conn& c) -> Status {
          auto active = activeCallIDTx(c);
          if (!active) return core::fail(core::wrap("read active call id", active.error()));
          if (!*active) return core::ok();
          return finalizeCallTx(c, **active, true, now());
        });
      },
      clock());
}

// Can be repeated: a second run writes the transcript again but keeps the status and the first end
// time.
Status SQLiteStore::EndCall(const Context& ctx, int64_t callID) {
  return retrySQLiteBusy(
      ctx,
      [&] {
        return inTx(ctx, "begin end call tx", "",
                    [&](sqlite::Conn& c) { return finalizeCallTx(c, callID, true, now()); });
      },
      clock());
}

Result<std::vector<int64_t>> SQLiteStore::ActiveCallIDs(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    TRY(wrapped("list active calls", c.query("SELECT id FROM calls WHERE status = 'active' ORDER BY id ASC",
                                             [&](const sqlite::Stmt& s) { ids.push_back(s.int64(0)); })));
    return ids;
  });
}

// Refreshes the stored transcript and its finalised time without changing the status, so it works
// for active and ended calls alike.
Status SQLiteStore::FinalizeCallByID(const Context& ctx, int64_t callID) {
  return inTx(ctx, "begin finalize call by id tx", "",
              [&](sqlite::Conn& c) { return finalizeCallTx(c, callID, false, now()); });
}

// The lookup has two layers: the outer one carries a query error, the inner one is empty when no
// call is active.
Result<int64_t> SQLiteStore::ActiveCallID(const Context& ctx) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<int64_t> {
    auto id = activeCallIDTx(c);
    if (!id) return core::fail(core::wrap("read active call id", id.error()));
    if (!*id) return core::fail(ErrNoActiveCall());
    return **id;
  });
}

// Gives {id, true}, or {0, false} when the batch has no active call, which is not an error. If
// calls 4 and 9 were both active, the descending order would pick 9.
Result<std::pair<int64_t, bool>> SQLiteStore::ActiveCallIDForBatch(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::pair<int64_t, bool>> {
    auto id = c.queryOptional<int64_t>(
        "SELECT id FROM calls WHERE research_batch_id = ? AND status = 'active' ORDER BY id DESC LIMIT 1", projectID);
    if (!id) return core::fail(core::wrap("read active call for batch", id.error()));
    return std::pair{id->value_or(0), id->has_value()};
  });
}

Status SQLiteStore::SetCallAudioPath(const Context& ctx, int64_t callID, std::string_view path) {
  return withConn(ctx, [&](sqlite::Conn& c) {
    return wrapped("set call audio path",
                   c.exec("UPDATE calls SET audio_path = ?, updated_at = ? WHERE id = ?", path, now(), callID));
  });
}

namespace {

// Compact JSON with sorted keys and <, >, & escaped, so the stored profile is
// safe to embed in HTML and compares byte for byte.
Result<std::string> canonicalProfile(std::string_view text) {
  auto parsed = core::parseJson(text);
  if (!parsed) return core::fail(core::wrap("profile must be valid JSON", parsed.error()));
  // The unordered json type keeps object keys sorted.
  nlohmann::json j = nlohmann::json::parse(parsed->dump());
  // Null gets a message of its own. Other non-objects name their type, so [1] fails with "cannot
  // unmarshal array into a JSON object".
  if (j.is_null()) return core::fail("profile must be a JSON object");
  if (!j.is_object())
    return core::fail(core::wrap("profile must be valid JSON",
                                 core::Error(fmt::format("cannot unmarshal {} into a JSON object", j.type_name()))));
  std::string dumped;
  // The dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
  // error result.
  try {
    dumped = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::wrap("encode profile", core::Error(e.what())));
  }
  std::string out;
  out.reserve(dumped.size());
  for (char ch : dumped) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

// The text is validated before a connection is taken, so a bad profile leaves the stored one as it
// was.
Status SQLiteStore::UpdateCallProfile(const Context& ctx, int64_t callID, std::string_view profileJSON) {
  auto profile = TRY(canonicalProfile(profileJSON));
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto n = c.exec("UPDATE calls SET profile_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", profile, callID);
    if (!n) return core::fail(core::wrap("update call profile", n.error()));
    // SQLite counts matched rows even if the new value equals the old one, so 0 means that no such
    // call exists.
    if (*n == 0) return core::failf("call {} not found", callID);
    return core::ok();
  });
}

Result<std::string> SQLiteStore::GetCallSTTLanguage(const Context& ctx, int64_t callID) {
  return withConn(ctx, [&](sqlite::Conn& c) -> Result<std::string> {
    auto lang = c.queryValue<std::string>("SELECT COALESCE(stt_language, '') FROM calls WHERE id = ?", callID);
    if (!lang) return core::fail(core::wrap("read call stt_language", lang.error()));
    // Rows with a NULL or empty language read as "en", the same default that startCall applies.
    return lang->empty() ? std::string("en") : *lang;
  });
}

// The code is stored as given, without trimming. An empty code is accepted and then reads back as
// "en" through GetCallSTTLanguage.
Status SQLiteStore::SetCallSTTLanguage(const Context& ctx, int64_t callID, std::string_view code) {
  if (callID <= 0) return core::fail("call id is required");
  return withConn(ctx, [&](sqlite::Conn& c) -> Status {
    auto n = c.exec("UPDATE calls SET stt_language = ?, updated_at = ? WHERE id = ?", code, now(), callID);
    if (!n) return core::fail(core::wrap("update call stt_language", n.error()));
    if (*n == 0) return core::failf("call {} not found", callID);
    return core::ok();
  });
}

// Takes a connection so that a caller can run the check inside its own transaction. Only calls of
// this batch count; a live call in another project does not block.
Status rejectActiveCallsTx(sqlite::Conn& c, int64_t projectID) {
  auto n = c.queryValue<int64_t>("SELECT COUNT(*) FROM calls WHERE research_batch_id = ? AND status = 'active'",
                                 projectID);
  if (!n) return core::fail(core::wrap("check active calls before delete", n.error()));
  if (*n > 0) return core::fail("end the live recording before deleting this research");
  return core::ok();
}

Status SQLiteStore::RejectActiveCalls(const Context& ctx, int64_t projectID) {
  return withConn(ctx, [&](sqlite::Conn& c) { return rejectActiveCallsTx(c, projectID); });
}

}  // namespace storage
