// The file a recorder appends its audio to, kept whole through a full disk: what
// the disk refuses waits in memory, up to a bound, and is written first, in order,
// as soon as the disk takes writes again. The owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace audio {

// Whether a recording reaches its file: everything written, some held in memory
// (the disk refuses writes), or held up to the bound and newer audio being lost.
enum class RecordingWrites { Flowing, Holding, Losing };

struct RecordingWriteState {
  RecordingWrites writes = RecordingWrites::Flowing;
  std::optional<core::Error> err;  // the last refused write while not flowing
};

class RecordingFile {
 public:
  // Takes ownership of `fd`, open for appending at its current position.
  // Audio past `holdLimit` held bytes is lost; with `fillLost` its length is
  // written as zeros (silence in PCM) once the disk takes writes again, so what
  // follows keeps its place in time.
  RecordingFile(int fd, std::string path, std::size_t holdLimit, bool fillLost);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Appends after everything appended before: written, held, or lost past the bound.
  void append(std::string_view data);
  // Writes what is held (and the silence for lost audio); true when nothing waits.
  bool flush();
  // Bytes appended that are in the file.
  int64_t written() const { return written_; }
  std::size_t held() const { return held_.size(); }
  RecordingWriteState state() const;

  // Writes at `offset` without moving the append position (a header).
  core::Status writeAt(std::string_view data, int64_t offset);
  core::Status sync();
  // Flushes once more, then closes; an error when audio could not be written.
  core::Status close();

 private:
  // Writes as much of `data` as the disk takes; the count written.
  std::size_t writeSome(std::string_view data);

  int fd_;
  std::string path_;
  std::size_t holdLimit_;
  bool fillLost_;
  int64_t written_ = 0;
  std::string held_;
  uint64_t gap_ = 0;  // lost bytes not yet filled (or skipped) in the file
  std::optional<core::Error> err_;
};

// Writes all of `data` at `offset` of the open file (`path` names it in errors).
core::Status writeAllAt(int fd, std::string_view data, int64_t offset, const std::string& path);

}  // namespace audio
