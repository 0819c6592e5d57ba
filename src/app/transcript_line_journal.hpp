// The journal of a call's transcript lines that are not stored yet: a JSON-lines file
// beside the database that a line enters before it is queued for the store and leaves
// (the file is emptied) once every queued line is stored. Lines a stop could not store,
// or that a crash left queued, are found there by the next writer of the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "storage/store.hpp"

namespace app {

// "<database's folder>/unstored-lines/call_<id>.jsonl".
std::string transcriptJournalPath(const std::string& dbPath, int64_t callID);

// A new call's journal can only come from another database that had a call of the same
// id: it is renamed aside ("<path>.from-another-database"), never stored into this call.
core::Status setAsideForeignJournal(const std::string& dbPath, int64_t callID);

// The journal's lines in the order they were written; a missing file has none, and a
// line cut short by a crash is skipped.
core::Result<std::vector<storage::PendingTranscriptLine>> readTranscriptJournal(const std::string& path);

class TranscriptLineJournal {
 public:
  // Opens (creating it and its folder when missing) the journal at `path` for appending.
  static core::Result<TranscriptLineJournal> open(const std::string& path);
  TranscriptLineJournal(TranscriptLineJournal&& o) noexcept;
  TranscriptLineJournal& operator=(TranscriptLineJournal&&) = delete;
  TranscriptLineJournal(const TranscriptLineJournal&) = delete;
  ~TranscriptLineJournal();

  core::Status append(const storage::PendingTranscriptLine& line);
  // Empties the file: every line in it is stored.
  core::Status clear();
  // Closes the file, removing it when it is empty.
  void close();

 private:
  TranscriptLineJournal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace app
