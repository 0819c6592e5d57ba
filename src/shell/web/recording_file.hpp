// A call's recording opened for serving. The file is opened once, by a path that
// may have changed since the application checked it (another program can swap a
// link in the folder), and what was opened is checked instead: a regular file
// whose real path lies inside the recordings folder. Opening never blocks, so a
// FIFO put in a recording's place cannot hold the worker that opens it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace shell::web {

class RecordingFile {
 public:
  RecordingFile() = default;
  RecordingFile(RecordingFile&& o) noexcept;
  RecordingFile& operator=(RecordingFile&& o) noexcept;
  ~RecordingFile();

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // From the opened file's own name: "audio/ogg" or "audio/wav".
  const std::string& contentType() const { return contentType_; }

  // Opens `path` without following a final link and without blocking; fails unless
  // the descriptor is a regular file inside `folder` (which is resolved first).
  static core::Result<RecordingFile> open(const std::string& path, const std::string& folder);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string contentType_;
};

}  // namespace shell::web
