// The store writer of a call's transcript lines. The speech handler hands each
// committed line over and goes on at once; one task stores the lines in order on a
// connection of its own, and while the database refuses them (the research worker
// holds the write lock, the disk is full) it keeps them and tries again, never
// dropping one. Lines wait in a bounded queue and in the call's journal, so the lines
// a stop could not store are stored by the call's next writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/transcript_line_journal.hpp"
#include "core/clock.hpp"
#include "core/wait_group.hpp"
#include "logging/logger.hpp"
#include "storage/store.hpp"

namespace app {

class TranscriptStoreWriter {
 public:
  struct Options {
    std::string dbPath;
    int64_t callID = 0;
    core::Clock* clock = &core::systemClock();
    // Counts the lines handed over and not stored yet (optional).
    core::WaitGroup* pending = nullptr;
    // Lines start waiting (with the reason to show) or every waiting line is stored.
    std::function<void(bool waiting, std::string_view message)> onWaiting;
    logging::Logger log = logging::Component("pipeline");
    // Lines held in memory; a producer waits for room beyond it.
    std::size_t capacity = 2000;
    // The wait after a refused store doubles from `firstRetry` up to `maxRetry`.
    std::chrono::milliseconds firstRetry{100};
    std::chrono::milliseconds maxRetry{2000};
    // How long one attempt waits for another connection's lock before it is refused.
    int busyTimeoutMs = 250;
  };

  // Starts the writer; the lines the call's journal holds are stored first.
  explicit TranscriptStoreWriter(Options opts);
  ~TranscriptStoreWriter();
  TranscriptStoreWriter(const TranscriptStoreWriter&) = delete;
  TranscriptStoreWriter& operator=(const TranscriptStoreWriter&) = delete;

  // Queues a committed line and returns the batch id it will be stored under (empty for
  // blank text, or when the writer is closed and nothing is queued).
  std::string add(std::string_view text, const storage::BatchSpeakerMeta& meta, int64_t offsetMs);
  // Stops taking lines, stores what is queued for up to `limit`, and stops. The lines
  // left stay in the journal; their count is returned. Closing again returns 0.
  std::size_t close(std::chrono::milliseconds limit);

 private:
  void run();
  core::Status storeOne(const storage::PendingTranscriptLine& line);
  void lineStored();
  void lineRefused(const core::Error& err);
  // Waits `d` unless the close's deadline comes first; false when it has passed.
  bool waitBeforeRetry(std::chrono::milliseconds d);

  Options opts_;
  std::shared_ptr<storage::SQLiteStore> store_;  // the writer task's own connection

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<storage::PendingTranscriptLine> queue_;  // guarded by mu_
  std::optional<TranscriptLineJournal> journal_;      // guarded by mu_
  bool closing_ = false;                              // guarded by mu_
  core::WallClock::time_point lastCreated_;           // guarded by mu_: the newest line's creation time
  std::chrono::steady_clock::time_point deadline_;    // guarded by mu_, once closing_
  bool waiting_ = false;                              // only the writer task
  std::string waitingMessage_;                        // only the writer task
  std::thread task_;
};

}  // namespace app
