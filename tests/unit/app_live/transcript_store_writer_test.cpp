// The store writer of transcript lines over a real database file, with a second
// connection holding the write lock as the research worker does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "app/transcript_store_writer.hpp"
#include "core/fs.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

using app::TranscriptStoreWriter;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

const core::Context bg;

// A database with one active call, the notices a writer gives, and a worker's lock.
class WriterTest : public testing::Test {
 protected:
  // The file and its call must exist before a writer opens them. The set-up store is closed so
  // that its connection plays no part in the locking.
  void SetUp() override {
    auto s = storage::OpenSQLite(path_).value();
    auto project = s->CreateResearchBatch(bg, "Interviews").value().ID;
    call_ = s->StartCall(bg, project, "en").value();
    s->Close();
  }

  // The options point into the fixture, so a writer must not outlive it; the tests keep writers as
  // locals, which go first.
  TranscriptStoreWriter::Options options() {
    return {.dbPath = path_,
            .callID = call_,
            .pending = &pending_,
            .onWaiting = [this](bool waiting, std::string_view message) {
              // Notices can arrive while the test body is waiting or reading, so both sides take
              // the mutex.
              std::lock_guard lock(mu_);
              notices_.emplace_back(waiting, std::string(message));
              cv_.notify_all();
            },
            .firstRetry = 20ms,
            .maxRetry = 100ms};
  }
  // The worker's write transaction, held until release().
  void holdWriteLock() {
    worker_ = storage::openConfiguredConn(path_, 0).value();
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. Other
    // connections can still read, which lets stored() run while the lock is held.
    ASSERT_TRUE(worker_->execScript("BEGIN IMMEDIATE; UPDATE calls SET worker_alive_at = 'now';"));
  }
  // A failed ASSERT leaves just this helper; the test body would go on.
  void release() { ASSERT_TRUE(worker_->execScript("COMMIT")); }

  bool waitNotices(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the count, so a notice that came before the wait is not missed.
    return cv_.wait_for(lock, 10s, [&] { return notices_.size() >= n; });
  }
  std::vector<std::pair<bool, std::string>> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // (batch id, text, offset) of the call's stored lines, oldest first.
  std::vector<std::tuple<std::string, std::string, int64_t>> stored() {
    // A connection of its own sees committed lines only.
    auto s = storage::OpenSQLite(path_).value();
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    auto lines = s->CallTranscriptLines(bg, call_).value();
    for (auto& l : lines) out.emplace_back(l.BatchID, l.Text, l.OffsetMs);
    s->Close();
    return out;
  }

  // Order matters: path_ is built from dir_, and worker_, declared later, closes its connection
  // before the directory goes away.
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("velmora.sqlite");
  int64_t call_ = 0;
  core::WaitGroup pending_;
  std::unique_ptr<storage::sqlite::Conn> worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, std::string>> notices_;
};

TEST_F(WriterTest, LinesWaitForTheWorkersLockAndAreStoredInOrderOnceItIsReleased) {
  // The lock has to be held before the first add, or the lines could be stored at once and no
  // waiting notice would come.
  holdWriteLock();
  TranscriptStoreWriter writer(options());
  std::vector<std::string> ids;
  for (auto [text, at] : {std::pair{"first", 1000}, {"second", 2500}, {"third", 4000}})
    ids.push_back(writer.add(text, {"A", "unknown", 1.0, "diarization"}, at));
  ASSERT_TRUE(waitNotices(1)) << "no notice that lines wait";
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(pending_.waitFor(0ms)) << "the lines count as pending";

  release();
  ASSERT_TRUE(pending_.waitFor(10s)) << "the lines were not stored after the lock was released";
  EXPECT_THAT(stored(), ElementsAre(std::tuple{ids[0], "first", 1000}, std::tuple{ids[1], "second", 2500},
                                    std::tuple{ids[2], "third", 4000}));
  // The clearing notice may come after the count of pending lines reaches zero, so it needs a wait
  // of its own.
  ASSERT_TRUE(waitNotices(2));
  // Three waiting lines give one notice, not three.
  EXPECT_THAT(notices(), ElementsAre(Pair(true, ::testing::HasSubstr("another program is writing to the database")),
                                     Pair(false, "")));
  // close returns how many lines are still not stored.
  EXPECT_EQ(writer.close(1s), 0u);
  EXPECT_FALSE(core::fileExists(app::transcriptJournalPath(path_, call_))) << "an empty journal is removed";
}

TEST_F(WriterTest, LinesAStopCouldNotStoreAreStoredOnceByTheCallsNextWriter) {
  // Held past the end of the inner block, so the short close cannot store the lines and must leave
  // them in the journal.
  holdWriteLock();
  std::vector<std::string> ids;
  {
    TranscriptStoreWriter writer(options());
    ids = {writer.add("before the stop", {}, 100), writer.add("just before it", {}, 200)};
    EXPECT_EQ(writer.close(100ms), 2u);
    EXPECT_EQ(writer.add("after it", {}, 300), "") << "a closed writer takes no line";
  }
  EXPECT_TRUE(pending_.waitFor(0ms)) << "a closed writer counts nothing as pending";
  auto journal = app::transcriptJournalPath(path_, call_);
  ASSERT_TRUE(core::fileExists(journal));
  // Copied now because the next writer empties the journal; the copy later rebuilds the state
  // after a crash.
  auto kept = core::readFile(journal).value();
  release();

  // No line is added here: the writer takes them from the journal when it is created, under the
  // ids the first writer gave out. The refused third line must not appear.
  TranscriptStoreWriter next(options());
  ASSERT_TRUE(pending_.waitFor(10s));
  EXPECT_THAT(stored(), ElementsAre(std::tuple{ids[0], "before the stop", 100}, std::tuple{ids[1], "just before it", 200}));
  EXPECT_EQ(next.close(1s), 0u);

  // A crash after storing but before emptying the journal leaves the lines in it, and
  // a line cut short at its end: the next writer stores nothing twice.
  std::ofstream(journal) << kept << "{\"id\": \"b_cut";
  // The two whole entries are already stored under their ids and the cut one is not valid JSON, so
  // nothing is left to store and the count stays at two.
  TranscriptStoreWriter replay(options());
  EXPECT_EQ(replay.close(5s), 0u);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(WriterTest, ANewCallSetsAsideAJournalLeftByAnotherDatabase) {
  auto journal = app::transcriptJournalPath(path_, call_);
  // No writer has run yet, so the directory may be missing, and an ofstream does not create one.
  ASSERT_TRUE(core::makeDirs(core::dirName(journal)));
  std::ofstream(journal) << R"({"id":"b_1","call":)" << call_
                         << R"(,"text":"t","speaker":"","role":"","confidence":0,"source":"","offsetMs":0,"createdAt":"x"})"
                         << "\n";
  // This must come before the writer is created, since a writer stores what it finds in the
  // journal. The entry above is complete and carries this call's id, so nothing else would keep it
  // out.
  ASSERT_TRUE(app::setAsideForeignJournal(path_, call_));
  TranscriptStoreWriter writer(options());
  EXPECT_EQ(writer.close(1s), 0u);
  EXPECT_TRUE(stored().empty());
  // The old journal is renamed, not deleted, so its lines can still be recovered.
  EXPECT_TRUE(core::fileExists(journal + ".from-another-database"));
}

}  // namespace
