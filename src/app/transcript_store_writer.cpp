/*
 * Moves transcript lines from the threads that call add() to the database through one task. add()
 * writes a line to the journal and the queue under mu_; run() copies the front line, stores it
 * without the lock, and removes it only after success, so a refused line keeps its place and is
 * tried again. changed_ serves the producers waiting for room, the task waiting for work and its
 * pause between attempts, hence notify_all. close() sets the deadline, joins the task, and only
 * then touches the state that belongs to it.
 */
#include "app/transcript_store_writer.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace app {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWaitingBusy =
    "Transcript lines are waiting to be saved: another program is writing to the database. They are kept and saved "
    "in order.";
constexpr const char* kWaitingFull =
    "Transcript lines are waiting to be saved: the disk is full. They are kept and saved in order once there is space.";
constexpr const char* kWaitingOther = "Transcript lines are waiting to be saved. They are kept and saved in order.";

std::string_view waitingMessage(const core::Error& err) {
  if (storage::isSQLiteBusy(err)) return kWaitingBusy;
  if (storage::isSQLiteFull(err)) return kWaitingFull;
  return kWaitingOther;
}

}  // namespace

// The task starts last, so the queue and journal are set up without the lock. Recovered lines are
// not appended again, since their rows are still in the file; they may exceed `capacity`, and
// add() then waits until enough are stored.
TranscriptStoreWriter::TranscriptStoreWriter(Options opts) : opts_(std::move(opts)) {
  auto path = transcriptJournalPath(opts_.dbPath, opts_.callID);
  if (auto left = readTranscriptJournal(path)) {
    for (auto& line : *left) {
      if (line.callID != opts_.callID) continue;
      queue_.push_back(std::move(line));
      if (opts_.pending) opts_.pending->add();
    }
    if (!queue_.empty()) opts_.log.info("storing transcript lines left unstored", {{"lines", queue_.size()}});
  } else {
    opts_.log.error("read unstored transcript lines failed", {{"err", left.error()}});
  }
  if (auto j = TranscriptLineJournal::open(path)) journal_.emplace(std::move(*j));
  else opts_.log.warn("transcript lines are kept in memory only", {{"err", j.error()}});
  task_ = std::thread([this] { run(); });
}

TranscriptStoreWriter::~TranscriptStoreWriter() { close(std::chrono::milliseconds(0)); }

std::string TranscriptStoreWriter::add(std::string_view text, const storage::BatchSpeakerMeta& meta,
                                       int64_t offsetMs) {
  auto trimmed = core::trimView(text);
  if (trimmed.empty()) return {};
  auto id = storage::randomBatchID();
  if (!id) {
    opts_.log.error("insert transcript batch failed", {{"err", id.error()}, {"speaker", meta.SpeakerID}});
    return {};
  }
  storage::PendingTranscriptLine line{*id, opts_.callID, std::string(trimmed), meta, offsetMs, ""};
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closing_ || queue_.size() < opts_.capacity; });
  if (closing_) return {};
  // Lines are listed by their creation time (then by their random ids), so each line
  // gets a later millisecond than the one before, also in a burst of caught-up turns.
  lastCreated_ = std::max<core::WallClock::time_point>(std::chrono::floor<std::chrono::milliseconds>(opts_.clock->now()),
                                                      lastCreated_ + std::chrono::milliseconds(1));
  // Three lines added while the clock reads 5000 ms get 5000, 5001 and 5002; a clock set back does
  // not break the order either.
  line.createdAt = storage::utcTimestamp(lastCreated_);
  // Done under mu_ and before queueing: otherwise lineStored() could find the queue empty and wipe
  // the row of a line about to enter it.
  if (journal_) {
    if (auto st = journal_->append(line); !st) opts_.log.warn("transcript line kept in memory only", {{"err", st.error()}});
  }
  queue_.push_back(std::move(line));
  if (opts_.pending) opts_.pending->add();
  changed_.notify_all();
  return *id;
}

std::size_t TranscriptStoreWriter::close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (!task_.joinable() || closing_) return 0;
    closing_ = true;
    deadline_ = SteadyClock::now() + limit;
    changed_.notify_all();
  }
  // An attempt already under way is finished first, so this can last somewhat longer than `limit`.
  task_.join();
  std::size_t left;
  {
    std::lock_guard lock(mu_);
    left = queue_.size();
    queue_.clear();
    if (journal_) journal_->close();  // kept when it holds lines
  }
  // Lines given up here are counted off as well, or a waiter on `pending` would never see zero.
  if (opts_.pending)
    for (std::size_t i = 0; i < left; ++i) opts_.pending->done();
  if (store_) store_->Close();
  // What is left is the caller's to report; the notice ends with the writer.
  if (waiting_ && opts_.onWaiting) opts_.onWaiting(false, "");
  if (left) opts_.log.warn("transcript lines left unstored", {{"lines", left}});
  return left;
}

void TranscriptStoreWriter::run() {
  auto delay = opts_.firstRetry;
  for (;;) {
    storage::PendingTranscriptLine line;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty() || (closing_ && SteadyClock::now() >= deadline_)) return;
      // Copied, not moved: the original stays at the front until lineStored() pops it.
      line = queue_.front();
    }
    if (auto st = storeOne(line); st) {
      lineStored();
      delay = opts_.firstRetry;
      continue;
    } else {
      lineRefused(st.error());
    }
    if (!waitBeforeRetry(delay)) return;
    // With the defaults the waits run 100, 200, 400, 800, 1600, then 2000 ms, and start over after
    // a stored line.
    delay = std::min(delay * 2, opts_.maxRetry);
  }
}

core::Status TranscriptStoreWriter::storeOne(const storage::PendingTranscriptLine& line) {
  // Opened on first use and kept for later lines; a failed open is treated like a refused line and
  // retried.
  if (!store_) {
    store_ = TRY(storage::OpenExistingSQLite(
        opts_.dbPath, storage::OpenOptions{.clock = opts_.clock, .busyTimeoutMs = opts_.busyTimeoutMs}));
  }
  auto stored = store_->StorePendingTranscriptLine(core::Context(), line);
  if (stored) return core::ok();
  // Anything but a busy or full database may be the connection's own trouble: the
  // next attempt starts on a fresh one.
  if (!storage::isSQLiteBusy(stored.error()) && !storage::isSQLiteFull(stored.error())) {
    store_->Close();
    store_.reset();
  }
  return core::fail(stored.error());
}

void TranscriptStoreWriter::lineStored() {
  bool empty;
  {
    std::lock_guard lock(mu_);
    queue_.pop_front();
    empty = queue_.empty();
    // The file is emptied only with the queue. After a crash with three of five lines stored, all
    // five rows are read back and handed to the store again under their original ids.
    if (empty && journal_) {
      if (auto st = journal_->clear(); !st) opts_.log.warn("clear unstored transcript lines failed", {{"err", st.error()}});
    }
    changed_.notify_all();
  }
  if (opts_.pending) opts_.pending->done();
  if (empty && waiting_) {
    waiting_ = false;
    waitingMessage_.clear();
    opts_.log.info("waiting transcript lines stored");
    if (opts_.onWaiting) opts_.onWaiting(false, "");
  }
}

void TranscriptStoreWriter::lineRefused(const core::Error& err) {
  auto message = waitingMessage(err);
  // Repeated refusals for the same reason stay quiet; a change, say from busy to full, is reported
  // again.
  if (waiting_ && message == waitingMessage_) return;
  waiting_ = true;
  waitingMessage_ = message;
  opts_.log.warn("transcript line waits to be stored", {{"err", err}});
  if (opts_.onWaiting) opts_.onWaiting(true, message);
}

// Other notifications, such as a new line, also wake this wait, so both times are checked again on
// each pass. A close during a 2000 ms pause with a 500 ms limit ends it at the deadline.
bool TranscriptStoreWriter::waitBeforeRetry(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  const auto until = SteadyClock::now() + d;
  for (;;) {
    auto now = SteadyClock::now();
    if (closing_ && now >= deadline_) return false;
    if (now >= until) return true;
    changed_.wait_until(lock, closing_ ? std::min(until, deadline_) : until);
  }
}

}  // namespace app
