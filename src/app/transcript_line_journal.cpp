/*
 * Keeps a call's lines on disk, one JSON object per row, for as long as some of them still wait
 * for the database. A writer first reads the rows an earlier run left, then opens the file,
 * appends a row for each new line, empties it once nothing is outstanding, and closes it. Rows are
 * not removed singly, so the file can also hold lines that are already stored. Nothing here locks:
 * callers must serialise append, clear and close on one journal.
 */
#include "app/transcript_line_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "core/fs.hpp"

namespace app {

namespace {

nlohmann::ordered_json toJSON(const storage::PendingTranscriptLine& l) {
  // The keys must match those fromJSON reads: a row lacking one makes `at` throw, and
  // readTranscriptJournal then skips that row.
  return {{"id", l.batchID},
          {"call", l.callID},
          {"text", l.text},
          {"speaker", l.meta.SpeakerID},
          {"role", l.meta.SpeakerRole},
          {"confidence", l.meta.SpeakerConfidence},
          {"source", l.meta.SpeakerSource},
          {"offsetMs", l.offsetMs},
          {"createdAt", l.createdAt}};
}

storage::PendingTranscriptLine fromJSON(const nlohmann::json& j) {
  storage::PendingTranscriptLine l;
  l.batchID = j.at("id").get<std::string>();
  l.callID = j.at("call").get<int64_t>();
  l.text = j.at("text").get<std::string>();
  l.meta = {j.at("speaker").get<std::string>(), j.at("role").get<std::string>(), j.at("confidence").get<double>(),
            j.at("source").get<std::string>()};
  l.offsetMs = j.at("offsetMs").get<int64_t>();
  l.createdAt = j.at("createdAt").get<std::string>();
  return l;
}

}  // namespace

std::string transcriptJournalPath(const std::string& dbPath, int64_t callID) {
  return core::joinPath(core::dirName(dbPath), "unstored-lines", fmt::format("call_{}.jsonl", callID));
}

core::Status setAsideForeignJournal(const std::string& dbPath, int64_t callID) {
  auto path = transcriptJournalPath(dbPath, callID);
  if (!core::fileExists(path)) return core::ok();
  auto aside = path + ".from-another-database";
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return core::fail(core::wrap("set aside unstored transcript lines", core::sysError("rename", path, errno)));
  return core::ok();
}

core::Result<std::vector<storage::PendingTranscriptLine>> readTranscriptJournal(const std::string& path) {
  std::vector<storage::PendingTranscriptLine> out;
  if (!core::fileExists(path)) return out;
  auto text = TRY_WRAP("read unstored transcript lines", core::readFile(path));
  std::istringstream in(text);
  for (std::string row; std::getline(in, row);) {
    if (row.empty()) continue;
    try {
      out.push_back(fromJSON(nlohmann::json::parse(row)));
    } catch (const nlohmann::json::exception&) {
      // Only the last row can be torn (a crash while appending); it was never queued.
    }
  }
  return out;
}

core::Result<TranscriptLineJournal> TranscriptLineJournal::open(const std::string& path) {
  TRY_WRAP("open unstored transcript lines", core::makeDirs(core::dirName(path), config::kRecordingsDirMode));
  // With O_APPEND each write lands at the current end, so after clear() the next row starts at
  // byte 0, not behind a hole.
  int fd = TRY_WRAP("open unstored transcript lines", core::openPrivateFile(path, O_WRONLY | O_APPEND));
  return TranscriptLineJournal(path, fd);
}

// The source is left with -1, so its destructor neither closes the descriptor now owned here nor
// removes the file.
TranscriptLineJournal::TranscriptLineJournal(TranscriptLineJournal&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

TranscriptLineJournal::~TranscriptLineJournal() { close(); }

core::Status TranscriptLineJournal::append(const storage::PendingTranscriptLine& line) {
  // dump() escapes line breaks inside the text, so a row stays on one line and getline can split
  // the file again.
  auto row = toJSON(line).dump() + "\n";
  struct stat before {};
  if (::fstat(fd_, &before) != 0)
    return core::fail(core::wrap("append unstored transcript line", core::sysError("stat", path_, errno)));
  for (std::size_t off = 0; off < row.size();) {
    auto n = ::write(fd_, row.data() + off, row.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because ftruncate may overwrite errno. If 40 bytes of a 120-byte row reached a
      // 500-byte file, it is cut back to 500.
      int err = errno;
      // A row cut short (a full disk) would swallow the row appended after it.
      (void)::ftruncate(fd_, before.st_size);
      return core::fail(core::wrap("append unstored transcript line", core::sysError("write", path_, err)));
    }
    off += static_cast<std::size_t>(n);
  }
  return core::ok();
}

core::Status TranscriptLineJournal::clear() {
  if (::ftruncate(fd_, 0) != 0)
    return core::fail(core::wrap("clear unstored transcript lines", core::sysError("truncate", path_, errno)));
  return core::ok();
}

void TranscriptLineJournal::close() {
  if (fd_ < 0) return;
  struct stat st {};
  // The size is read while the descriptor is still open; if fstat fails, the file counts as not
  // empty and is kept.
  bool empty = ::fstat(fd_, &st) == 0 && st.st_size == 0;
  ::close(std::exchange(fd_, -1));
  if (empty) ::unlink(path_.c_str());
}

}  // namespace app
