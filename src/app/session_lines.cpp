// A session's transcript lines on their way to the store: the live session's store
// writer, whose waiting lines the "store" notice tells of, and the lines a session of
// a call left unstored, stored before the call is finished.
#include <fmt/format.h>

#include "app/app.hpp"
#include "app/transcript_store_writer.hpp"
#include "core/fs.hpp"

namespace app {

namespace {

// How long finishing an interrupted interview tries to store the lines its run left.
constexpr auto kLeftLinesWait = std::chrono::milliseconds(5000);

}  // namespace

std::shared_ptr<TranscriptStoreWriter> SessionService::openLineWriter(const std::string& dbPath, int64_t callID) {
  return std::make_shared<TranscriptStoreWriter>(TranscriptStoreWriter::Options{
      .dbPath = dbPath,
      .callID = callID,
      .clock = clock_,
      .pending = &pendingCommits,
      .onWaiting = [this](bool waiting, std::string_view message) { emitSessionNotice("store", waiting, message); },
      .log = logging::Component("pipeline").with({{"call_id", callID}})});
}

Status SessionService::storeLinesLeftUnstored(const std::string& dbPath, int64_t callID) {
  if (!core::fileExists(transcriptJournalPath(dbPath, callID))) return core::ok();
  TranscriptStoreWriter writer({.dbPath = dbPath,
                                .callID = callID,
                                .clock = clock_,
                                .log = logging::Component("session").with({{"call_id", callID}})});
  if (auto left = writer.close(kLeftLinesWait))
    return core::fail(fmt::format("{} transcript line{} of this interview could not be saved yet; try again", left,
                                  left == 1 ? "" : "s"));
  return core::ok();
}

}  // namespace app
