// SQLiteStore: the local database shared with the research worker. One store
// holds one connection; statements of one store run one after another, and a
// transaction excludes every other statement of that store until it ends.
//
// Each area of the store lives in its own .cpp (schema, upgrade, batches, calls,
// speakers, ...). New areas add their methods in a section below and reach the
// connection through withConn (plain statements) or inTx (BEGIN IMMEDIATE ...
// COMMIT, rolled back on any error); wrap inTx in retrySQLiteBusy where the
// worker is likely to contend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "storage/call_marks.hpp"
#include "storage/call_pauses.hpp"
#include "storage/guide_document.hpp"
#include "storage/projection.hpp"
#include "storage/projects.hpp"
#include "storage/records.hpp"
#include "storage/settings_row.hpp"
#include "storage/speaker_ids.hpp"
#include "storage/sqlite.hpp"
#include "storage/suggestions.hpp"
#include "storage/tracker.hpp"

namespace storage {

using core::Context;
using core::Result;
using core::Status;

// The Status of `r`, its error prefixed with "context: ".
template <class T>
Status wrapped(std::string_view context, const Result<T>& r) {
  if (r) return core::ok();
  return core::fail(core::wrap(context, r.error()));
}

// "sqlite database does not exist": OpenExistingSQLite on a missing file.
const core::Error& ErrSQLiteNotExist();
// "no active call".
const core::Error& ErrNoActiveCall();
// "cannot insert transcript batch without active call".
const core::Error& ErrNoActiveCallForBatch();

inline constexpr int kBusyTimeoutMs = 15000;

struct OpenOptions {
  // Time source for the timestamps the store writes and for the busy retry's waits.
  core::Clock* clock = &core::systemClock();
  // How long a statement waits for another connection's lock before failing busy.
  int busyTimeoutMs = kBusyTimeoutMs;
};

class SQLiteStore;
using StorePtr = std::shared_ptr<SQLiteStore>;

// Opens (creating if missing) the database at `path`, bringing its schema up to date
// once per path and process.
Result<StorePtr> OpenSQLite(const std::string& path, OpenOptions opts = {});
// As OpenSQLite, but a missing file is ErrSQLiteNotExist and nothing is created.
Result<StorePtr> OpenExistingSQLite(const std::string& path, OpenOptions opts = {});
// A store over an existing database that only reads (its statements cannot write): in
// WAL mode its reads never wait for a writer's lock. Missing file: ErrSQLiteNotExist.
Result<StorePtr> OpenReadOnlySQLite(const std::string& path, OpenOptions opts = {});
// Copies a database file that no store has open into `target`, read-only.
Status BackupDatabaseFile(const Context& ctx, const std::string& dbPath, const std::string& target);

// The SQLite file URI for `path` (absolute, percent-escaped).
std::string sqliteURI(const std::string& path);

// True when the error or any error it wraps reports a busy or locked database.
bool isSQLiteBusy(const core::Error& err);
// True when the error or any error it wraps reports a full database or disk.
bool isSQLiteFull(const core::Error& err);
// Runs `op` up to 6 times while it fails busy, waiting 25, 50, 100, 200, 400 ms between.
Status retrySQLiteBusy(const Context& ctx, const std::function<Status()>& op, core::Clock& clock = core::systemClock());

// "2024-05-01T12:34:56.789Z": UTC, milliseconds truncated; text order is time order.
std::string utcTimestamp(core::WallClock::time_point t);
// RFC 3339 with or without fractional seconds.
Result<core::WallClock::time_point> parseUTCTimestamp(std::string_view text);
// Whether the research worker looks gone: heartbeat over 60 s old, or none 30 s after the
// call started; never for an inactive call or an unparsable time.
bool workerHeartbeatIsStale(std::string_view heartbeat, std::string_view startedAt, bool active,
                            core::WallClock::time_point now);
// "b_" followed by 16 lower-case hexadecimal digits from the random source.
Result<std::string> randomBatchID(const core::RandomSource& source = core::readSystemRandom);

// A committed transcript line on its way to the store: the batch id it was shown
// under, its call, and when it was committed (its created_at, so a line stored late
// keeps its place).
struct PendingTranscriptLine {
  std::string batchID;
  int64_t callID = 0;
  std::string text;
  BatchSpeakerMeta meta;
  int64_t offsetMs = 0;
  std::string createdAt;
};

class SQLiteStore {
 public:
  SQLiteStore(std::unique_ptr<sqlite::Conn> conn, std::string path, OpenOptions opts);
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Closes the connection; later statements fail. Closing twice does nothing.
  void Close();
  const std::string& path() const { return path_; }
  core::Clock& clock() const { return *clock_; }
  // utcTimestamp of the store clock's now.
  std::string now() const;

  // Runs fn(sqlite::Conn&) with the connection to itself; statements are interrupted
  // when ctx ends. fn returns a Result.
  template <class F>
  auto withConn(const Context& ctx, F&& fn) -> decltype(fn(std::declval<sqlite::Conn&>())) {
    std::lock_guard lock(mu_);
    if (auto err = ctx.err()) return core::fail(*err);
    if (!conn_) return core::fail(errClosed());
    ConnScope scope(*conn_, ctx);
    return fn(*conn_);
  }

  // BEGIN IMMEDIATE; fn(conn); COMMIT. Any failure rolls back. A begin failure is
  // wrapped with beginCtx; a commit failure with commitCtx, or returned as is when
  // commitCtx is empty.
  Status inTx(const Context& ctx, std::string_view beginCtx, std::string_view commitCtx,
              const std::function<Status(sqlite::Conn&)>& fn);

  // ---- schema and opening
  Status BackupToFile(const Context& ctx, const std::string& target);

  // ---- transcript batches
  Status InsertBatchWithSpeaker(const Context& ctx, std::string_view text, const BatchSpeakerMeta& meta);
  Result<std::vector<TranscriptBatch>> ListTranscriptBatches(const Context& ctx, int limit);
  Result<std::vector<TranscriptBatch>> ListTranscriptBatchesForCall(const Context& ctx, int64_t callID, int limit);
  Result<std::string> MaterializeCallTranscript(const Context& ctx, int64_t callID);
  // As InsertBatchWithSpeaker, with where the line is heard in the call's recording
  // (ms); returns the new batch id (empty for blank text).
  Result<std::string> InsertTranscriptLine(const Context& ctx, std::string_view text, const BatchSpeakerMeta& meta,
                                           int64_t offsetMs);
  // Stores a pending line into its call under its own batch id; a line already stored
  // under that id is left as it is. True when it was stored now.
  Result<bool> StorePendingTranscriptLine(const Context& ctx, const PendingTranscriptLine& line);
  // Every line of a call, oldest first, with its place in the recording; empty for an unknown call.
  Result<std::vector<CallTranscriptLine>> CallTranscriptLines(const Context& ctx, int64_t callID);

  // ---- transcript search (the search itself: transcript_search.hpp)
  // Adds up to `maxLines` lines stored before the search index existed; true once none is left.
  Result<bool> IndexUnsearchedLines(const Context& ctx, int maxLines);

  // ---- calls
  Result<int64_t> StartCall(const Context& ctx, int64_t projectID, std::string_view language);
  Result<int64_t> StartRecordingCall(const Context& ctx, int64_t projectID);
  Result<int64_t> ActiveCallID(const Context& ctx);
  // (call id, found) of the project's active call with the highest id.
  Result<std::pair<int64_t, bool>> ActiveCallIDForBatch(const Context& ctx, int64_t projectID);
  Result<ActiveCallSummary> GetActiveCallSummary(const Context& ctx);
  Result<std::vector<EndedCallSummary>> ListEndedCalls(const Context& ctx);
  Result<CallDetail> GetCall(const Context& ctx, int64_t callID);
  Status SetCallAudioPath(const Context& ctx, int64_t callID, std::string_view path);
  Status FinalizeActiveCall(const Context& ctx);
  Status FinalizeCallByID(const Context& ctx, int64_t callID);
  // Finalises the call with ending (as the active call's finalisation does), whichever
  // call is active; retried on a busy database.
  Status EndCall(const Context& ctx, int64_t callID);
  // Every active call, ascending.
  Result<std::vector<int64_t>> ActiveCallIDs(const Context& ctx);
  Status UpdateCallProfile(const Context& ctx, int64_t callID, std::string_view profileJSON);
  Result<std::string> GetCallSTTLanguage(const Context& ctx, int64_t callID);
  Status SetCallSTTLanguage(const Context& ctx, int64_t callID, std::string_view code);
  Status RejectActiveCalls(const Context& ctx, int64_t projectID);

  // ---- speakers
  Result<std::vector<DetectedSpeaker>> ListDetectedSpeakers(const Context& ctx, int64_t callID);
  Result<std::vector<EditableSpeaker>> ListEditableSpeakers(const Context& ctx, int64_t callID);
  Result<SpeakerStatePayload> GetSpeakerState(const Context& ctx, int64_t callID);
  Result<ConfirmRespondentSpeakerOutcome> ConfirmRespondentSpeaker(const Context& ctx, int64_t callID,
                                                                   std::string_view speakerID);
  Status UpdateCallSpeakerRoles(const Context& ctx, int64_t callID, std::string_view respondentID,
                                std::string_view interviewerID);

  // ---- marks and notes the researcher keeps with a call
  Result<CallMark> AddCallMark(const Context& ctx, int64_t callID, int64_t offsetMs, std::string_view note);
  Result<std::vector<CallMark>> ListCallMarks(const Context& ctx, int64_t callID);
  Result<CallMark> UpdateCallMark(const Context& ctx, int64_t id, std::string_view note);
  Status DeleteCallMark(const Context& ctx, int64_t id);
  // Off the record: a pause opens at the recording's current offset and closes on resume.
  Status BeginCallPause(const Context& ctx, int64_t callID, int64_t offsetMs);
  Status EndCallPause(const Context& ctx, int64_t callID);
  Result<std::vector<CallPause>> ListCallPauses(const Context& ctx, int64_t callID);
  // The researcher's own name for a call (trimmed, not empty); its recorded length.
  Status RenameCall(const Context& ctx, int64_t callID, std::string_view name);
  Status SetCallRecordedMs(const Context& ctx, int64_t callID, int64_t recordedMs);
  // Empty until notes are saved.
  Result<std::string> GetCallNotes(const Context& ctx, int64_t callID);
  Status SaveCallNotes(const Context& ctx, int64_t callID, std::string_view text);

  // ---- projects and project hypotheses
  Result<ResearchBatchSummary> CreateResearchBatch(const Context& ctx, std::string_view name);
  Result<ResearchBatchSummary> UpdateResearchBatchName(const Context& ctx, int64_t projectID, std::string_view name);
  Result<ResearchBatchSummary> UpdateResearchBatchGoal(const Context& ctx, int64_t projectID, int64_t goal);
  Status DeleteResearchBatch(const Context& ctx, int64_t projectID);
  Result<ResearchBatchSummary> GetResearchBatchSummary(const Context& ctx, int64_t projectID);
  Result<ResearchBatchSummary> GetResearchBatchByCoreFolderID(const Context& ctx, std::string_view folderID);
  Result<std::vector<ResearchBatchSummary>> ListResearchBatches(const Context& ctx);
  Result<std::vector<ResearchBatchSummary>> ListDeletedResearchBatches(const Context& ctx);
  Result<ResearchBatchDetail> GetResearchBatch(const Context& ctx, int64_t projectID);
  Result<std::vector<BatchHypothesis>> ListBatchHypotheses(const Context& ctx, int64_t projectID);
  Result<BatchHypothesis> GetBatchHypothesis(const Context& ctx, int64_t id);
  Result<BatchHypothesis> AddBatchHypothesis(const Context& ctx, int64_t projectID, std::string_view text,
                                             int64_t priority);
  Result<BatchHypothesis> UpdateBatchHypothesis(const Context& ctx, int64_t id, std::string_view text,
                                                int64_t priority);
  Status ArchiveBatchHypothesis(const Context& ctx, int64_t id);
  Result<std::vector<EndedCallSummary>> ListCallsForBatch(const Context& ctx, int64_t projectID);

  // ---- interview guide (texts are stored trimmed; empty means no guide)
  Result<std::string> GetResearchBatchGuide(const Context& ctx, int64_t projectID);
  Status SetResearchBatchGuide(const Context& ctx, int64_t projectID, std::string_view text);
  Result<std::string> CallGuideJSON(const Context& ctx, int64_t callID);
  // Stores the call's snapshot; a call that had none starts again at (0, -1).
  Status SetCallGuide(const Context& ctx, int64_t callID, std::string_view text);
  // Replaces the snapshot and keeps the cursor.
  Status UpdateCallGuideJSON(const Context& ctx, int64_t callID, std::string_view text);
  // direction -1 or 1; the new cursor.
  Result<GuideCursor> MoveCallGuide(const Context& ctx, int64_t callID, int direction);
  Result<std::string> CallGuideNotesTemplate(const Context& ctx, int64_t callID);

  // ---- cloud projection (folders, interviews, packs, push outcomes, pull progress)
  // Mirrors one cloud folder (and its pack, when given); the project linked to it.
  Result<ResearchBatchSummary> ApplyCoreFolder(const Context& ctx, const CoreFolder& folder,
                                               const std::optional<CoreQuestionPack>& pack);
  // Marks a project deleted in the cloud; refused while it has an active call. Blank deletedAt: now.
  Status TombstoneResearchBatch(const Context& ctx, int64_t projectID, std::string_view deletedAt);
  // One snapshot page in one transaction; the final page also tombstones unseen folders.
  Status ApplyLiveSyncPage(const Context& ctx, const LiveSyncPage& page);
  Result<ResearchBatchSummary> LinkLocalBatchToCoreFolder(const Context& ctx, int64_t projectID,
                                                          const CoreFolder& folder,
                                                          const std::optional<CoreQuestionPack>& pack);
  Status ApplyQuestionPack(const Context& ctx, int64_t projectID, const CoreQuestionPack& pack);
  Status MarkLiveSyncAttempt(const Context& ctx, std::string_view status, std::string_view lastError);
  // The pull row at the store clock's now, "ok" older than 90 s reading "stale".
  Result<LiveSyncStatus> GetLiveSyncStatus(const Context& ctx);
  // staleAfter 0 or less: 90 s.
  Result<LiveSyncStatus> GetLiveSyncStatusAt(const Context& ctx, core::WallClock::time_point now,
                                             core::Duration staleAfter);
  Status MarkCallCoreLinked(const Context& ctx, int64_t callID, std::string_view interviewID,
                            std::string_view webURL, std::string_view title);
  Status MarkCallSyncError(const Context& ctx, int64_t callID, std::string_view message);
  Status MarkResearchBatchSyncError(const Context& ctx, int64_t projectID, std::string_view message);
  Status ClearResearchBatchSyncError(const Context& ctx, int64_t projectID);
  // The call's identity towards the cloud, minted when missing.
  Result<std::string> EnsureLiveSourceID(const Context& ctx, int64_t callID);
  // Ended calls with audio and no cloud interview that are not synced; projectID 0: all.
  Result<std::vector<EndedCallSummary>> ListUnsyncedLocalCalls(const Context& ctx, int64_t projectID);
  Result<std::vector<ResearchBatchSummary>> ListUnsyncedLocalBatches(const Context& ctx);

  // ---- hypothesis tracker
  Result<std::vector<Hypothesis>> ListHypothesesForCall(const Context& ctx, int64_t callID);
  Result<std::vector<Hypothesis>> ListHypothesesForActiveCall(const Context& ctx);
  Result<Hypothesis> GetHypothesis(const Context& ctx, int64_t id);
  // Adds a project hypothesis and its linked copy to the active call of a project.
  Result<Hypothesis> AddHypothesisToActiveBatch(const Context& ctx, std::string_view text, int64_t priority);
  Result<Hypothesis> UpdateHypothesis(const Context& ctx, int64_t id, std::string_view text, int64_t priority);
  Status ArchiveHypothesis(const Context& ctx, int64_t id);
  Result<std::vector<Probe>> GetActiveProbes(const Context& ctx);
  Result<std::optional<Probe>> GetActiveProbe(const Context& ctx);
  // 0 dismisses every pending probe of the active call.
  Status DismissActiveProbe(const Context& ctx, int64_t probeID);
  Status RegenerateProbeVariants(const Context& ctx, int64_t hypothesisID);
  Status SelectHypothesisForProbe(const Context& ctx, int64_t hypothesisID);
  Status DismissChoiceSlate(const Context& ctx);
  Result<std::vector<Evidence>> ListEvidenceForActiveCall(const Context& ctx);
  Result<std::vector<Evidence>> ListEvidenceForHypothesis(const Context& ctx, int64_t hypothesisID);
  Result<std::vector<Evidence>> ListStarredEvidenceForCall(const Context& ctx, int64_t callID);
  // The new starred state.
  Result<bool> ToggleEvidenceStar(const Context& ctx, int64_t evidenceID);
  Result<std::vector<BatchContextLine>> GetBatchContext(const Context& ctx, std::string_view batchID, int radius);
  Result<HypothesisSnapshot> GetHypothesesSnapshot(const Context& ctx);

  // ---- suggestion ladder and opening deck
  Result<SuggestionState> GetActiveSuggestion(const Context& ctx);
  // "ask", "skip", "answered", "not_now" or "skip_intro" on the active call.
  Result<SuggestionActionResult> ActOnSuggestion(const Context& ctx, std::string_view action);
  Status CommitProbe(const Context& ctx, int64_t callID, std::string_view batchID, const Probe& probe);
  Status ensureOpeningDeck(const Context& ctx, int64_t callID);

  // ---- settings row and interface events
  // (settings, exists): a missing row is an empty record.
  Result<std::pair<AppSettings, bool>> GetAppSettings(const Context& ctx);
  Status UpsertAppSettings(const Context& ctx, const AppSettings& settings);
  // Writes `settings` only when no row exists yet.
  Status EnsureAppSettingsRow(const Context& ctx, const AppSettings& settings);
  // The four turn values of `settings` and the tuner's record; nothing else changes.
  Status ApplySTTAutoTune(const Context& ctx, const AppSettings& settings, std::string_view record);
  // (subject id, found).
  Result<std::pair<std::string, bool>> GetAnalyticsSubjectID(const Context& ctx);
  Status SetAnalyticsSubjectID(const Context& ctx, std::string_view subjectID);
  Result<std::string> GetExperimentAssignmentsJSON(const Context& ctx);
  Status SetExperimentAssignmentsJSON(const Context& ctx, std::string_view json);
  Status InsertUIEvent(const Context& ctx, const UIEventInsert& event);
  Result<bool> HasUIExposureEvent(const Context& ctx, std::string_view subjectID, std::string_view experiment);
  // The analytics identity is minted once per database even when several stores
  // (or processes) record their first event at the same time.
  // The stored subject id, storing `candidate` first when there is none yet.
  Result<std::string> ClaimAnalyticsSubjectID(const Context& ctx, std::string_view candidate);
  // Reads the stored assignments and, when update(stored) gives a new text, writes it;
  // the write rereads and reapplies update inside one write transaction.
  using AssignmentsUpdate = std::function<Result<std::optional<std::string>>(std::string_view stored)>;
  Status UpdateExperimentAssignmentsJSON(const Context& ctx, const AssignmentsUpdate& update);
  // Inserts an "experiment.exposure" event unless one for the subject and experiment
  // exists, in one statement; true when inserted.
  Result<bool> InsertUIExposureEventOnce(const Context& ctx, const UIEventInsert& event, std::string_view experiment);

 private:
  // Binds a running statement's interruption to ctx for the scope's lifetime.
  struct ConnScope {
    ConnScope(sqlite::Conn& c, const Context& ctx) : conn(c) { conn.setInterruptContext(&ctx); }
    ~ConnScope() { conn.setInterruptContext(nullptr); }
    sqlite::Conn& conn;
  };
  static const core::Error& errClosed();

  void refreshEndedTranscript(sqlite::Conn& c, CallDetail& d);
  Result<int64_t> startCall(const Context& ctx, int64_t projectID, std::string_view language, bool recordingOnly);

  std::mutex mu_;
  std::unique_ptr<sqlite::Conn> conn_;
  std::string path_;
  core::Clock* clock_;
};

// ---- helpers shared by the store's areas (inside a transaction or not)

// The active call's id (status 'active', highest id), or nothing.
Result<std::optional<int64_t>> activeCallIDTx(sqlite::Conn& c);
// The transcript text of a call, rendered from its batches, inside a caller's transaction.
Result<std::string> materializeCallTranscriptTx(sqlite::Conn& c, int64_t callID);
// Renders the transcript, stores it, and (when `end`) ends the call and dismisses its probes.
Status finalizeCallTx(sqlite::Conn& c, int64_t callID, bool end, std::string_view now);

// Fails when the project has an active call (also inside a caller's transaction).
Status rejectActiveCallsTx(sqlite::Conn& c, int64_t projectID);

// "research batch id is required" for ids below 1.
Status requireProjectID(int64_t id);
// Project summaries: one by id ("research batch %d not found"), or those matching a
// WHERE clause (with its ORDER BY) over research_batches rb.
Result<ResearchBatchSummary> researchBatchSummaryTx(sqlite::Conn& c, int64_t projectID);
Result<std::vector<ResearchBatchSummary>> researchBatchSummariesTx(sqlite::Conn& c, std::string_view whereAndOrder);
// The text trimmed, or SQL NULL when that is empty.
std::optional<std::string> trimmedOrNull(std::string_view s);
// The pull row (core_sync_state, row 1) as a page or a pull leaves it.
struct LiveSyncProgress {
  std::string status;
  int64_t offset = 0, total = 0;
  std::string lastError;
  bool success = false;  // also sets last_success_at
};
Status writeLiveSyncProgressTx(sqlite::Conn& c, const LiveSyncProgress& p, std::string_view now);
// The ended-call summary columns over calls c LEFT JOIN research_batches rb, and their reader.
extern const char* const kEndedCallSummarySelect;
EndedCallSummary scanEndedCallSummary(const sqlite::Stmt& s);

// The search indexes of transcript lines, marks and notes, their triggers and the
// backfill cursor.
Status ensureTranscriptSearchSchema(sqlite::Conn& c);

// Transcript text helpers.
std::string formatTranscriptOffset(core::WallClock::time_point callStart, std::string_view createdAt);
// ms from the call's start to `createdAt`; 0 when before it or unparsable.
int64_t offsetSinceStart(core::WallClock::time_point callStart, std::string_view createdAt);
// "mm:ss" of whole seconds, minutes not wrapped into hours.
std::string formatLineOffset(int64_t offsetMs);
std::string sanitizeStoredTranscriptLabels(std::string_view text);

// Connection used only by schema initialisation and tests of it: the same settings as a store's.
Result<std::unique_ptr<sqlite::Conn>> openConfiguredConn(const std::string& path, int busyTimeoutMs);
// Runs initSchema on `path` unless this process already did and the file still exists.
Status ensureSQLiteSchema(const std::string& path, int busyTimeoutMs);
// The schema script, then the upgrade sequence.
Status initSchema(sqlite::Conn& c);
Status migrateSchema(sqlite::Conn& c);
// The embedded schema script.
std::string_view schemaScript();
// How many schema initialisations this process has run (for tests of the once-per-path rule).
int64_t schemaInitCount();

}  // namespace storage
