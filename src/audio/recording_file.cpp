/*
 * Appends bytes to a descriptor and queues what the disk refuses. The order in the file is held_
 * first, then gap_ as zeros or nothing, then new data, so append() calls flush() before writing
 * anything new while either is pending. writeSome() does the writing for both and leaves its error
 * in err_, which state() reports until a flush empties the queue. There is no timer: a retry
 * happens only when the owner calls append(), flush() or close().
 */
#include "audio/recording_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.hpp"

namespace audio {

RecordingFile::RecordingFile(int fd, std::string path, std::size_t holdLimit, bool fillLost)
    : fd_(fd), path_(std::move(path)), holdLimit_(holdLimit), fillLost_(fillLost) {}

RecordingFile::~RecordingFile() {
  // Does not flush: audio still held is dropped unless close() ran first.
  if (fd_ >= 0) ::close(fd_);
}

std::size_t RecordingFile::writeSome(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = core::sysError("write", path_, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Counts a partial write too, and the zeros written for lost audio.
  written_ += static_cast<int64_t>(done);
  return done;
}

void RecordingFile::append(std::string_view data) {
  if ((!held_.empty() || gap_ > 0) && !flush()) {
    // Newer audio never goes before audio already lost: once past the bound, all of it is lost
    // until the disk has taken what is held.
    if (gap_ == 0 && held_.size() + data.size() <= holdLimit_) {
      // With a limit of 1000 and 900 held, 200 more bytes make gap_ 200; a further 50 would fit
      // but also go to gap_, since held_ is written before the gap.
      held_.append(data);
    } else {
      gap_ += data.size();
    }
    return;
  }
  auto done = writeSome(data);
  // held_ is empty here, so assigning overwrites nothing. If the disk takes 600 of 1000 bytes, the
  // last 400 wait.
  if (done < data.size()) held_.assign(data.substr(done));
}

bool RecordingFile::flush() {
  if (fd_ < 0) return held_.empty() && gap_ == 0;
  if (!held_.empty()) {
    auto done = writeSome(held_);
    held_.erase(0, done);
    if (!held_.empty()) return false;
  }
  if (gap_ > 0 && !fillLost_) gap_ = 0;
  static const std::string zeros(1 << 16, '\0');
  while (gap_ > 0) {
    auto want = static_cast<std::size_t>(std::min<uint64_t>(gap_, zeros.size()));
    auto done = writeSome(std::string_view(zeros).substr(0, want));
    // Progress is kept on a short write, so the next flush resumes inside the gap. A gap of 150000
    // goes out as 65536, 65536 and 18928.
    gap_ -= done;
    if (done < want) return false;
  }
  err_.reset();
  return true;
}

RecordingWriteState RecordingFile::state() const {
  if (gap_ > 0) return {RecordingWrites::Losing, err_};
  if (!held_.empty()) return {RecordingWrites::Holding, err_};
  return {};
}

core::Status writeAllAt(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    // pwrite leaves the append position alone, but Linux ignores the offset on a descriptor opened
    // with O_APPEND.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::sysError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

core::Status RecordingFile::writeAt(std::string_view data, int64_t offset) { return writeAllAt(fd_, data, offset, path_); }

core::Status RecordingFile::sync() {
  if (::fdatasync(fd_) != 0) return core::fail(core::sysError("fsync", path_, errno));
  return {};
}

core::Status RecordingFile::close() {
  if (fd_ < 0) return {};
  bool flushed = flush();
  auto waiting = held_.size() + gap_;
  int rc = ::close(fd_);
  int closeErr = errno;
  // Cleared even when closing failed, so neither a second close() nor the destructor closes a
  // number that may since belong to another file.
  fd_ = -1;
  if (!flushed)
    return core::failf("{} bytes of the recording could not be written: {}", waiting,
                       err_ ? err_->message() : std::string("unknown error"));
  if (rc != 0) return core::fail(core::sysError("close", path_, closeErr));
  return {};
}

}  // namespace audio
