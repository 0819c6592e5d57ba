/*
 * Opens a recording for serving and checks the descriptor rather than the path, so the file
 * examined is the file later read. It resolves the folder, opens the path, then tests the file
 * type and the kernel's name for the descriptor before it fills in size and content type. The
 * object owns the descriptor, and a move hands that ownership over.
 */
#include "shell/web/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/fs.hpp"

namespace shell::web {

namespace {

const char* kOutside = "recording file is outside the recordings folder";

bool inside(std::string_view file, std::string_view dir) {
  // The root already ends in a slash, so the general test below would look for a second one.
  if (dir == "/") return file.size() > 1;
  // The slash after the prefix keeps siblings out: with dir "/rec", "/rec/a.wav" passes, but
  // "/rec2/a.wav" and "/rec/" do not.
  return file.size() > dir.size() + 1 && file.starts_with(dir) && file[dir.size()] == '/';
}

}  // namespace

RecordingFile::RecordingFile(RecordingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), contentType_(std::move(o.contentType_)) {}

RecordingFile& RecordingFile::operator=(RecordingFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    contentType_ = std::move(o.contentType_);
  }
  return *this;
}

RecordingFile::~RecordingFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<RecordingFile> RecordingFile::open(const std::string& path, const std::string& folder) {
  char root[PATH_MAX];
  if (folder.empty() || !::realpath(folder.c_str(), root)) return core::fail("recordings folder unavailable");
  // From here each early return destroys f, which closes the descriptor if one was opened.
  RecordingFile f;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd_ < 0) {
    if (errno == ENOENT) return core::fail("recording file missing");
    if (errno == ELOOP) return core::fail("recording file is a link");
    return core::fail(core::sysError("open", "recording file", errno));
  }
  struct stat st;
  if (::fstat(f.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("recording file is not a regular file");
  // The name the kernel holds for the descriptor: every link on the way is resolved.
  char opened[PATH_MAX];
  auto proc = "/proc/self/fd/" + std::to_string(f.fd_);
  auto n = ::readlink(proc.c_str(), opened, sizeof opened);
  // readlink does not report truncation, so a completely filled buffer may hold a cut name and is
  // refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof opened) return core::fail(kOutside);
  std::string_view real(opened, static_cast<std::size_t>(n));
  if (!inside(real, root)) return core::fail(kOutside);
  f.size_ = static_cast<uint64_t>(st.st_size);
  f.contentType_ = real.ends_with(".ogg") ? "audio/ogg" : "audio/wav";
  return f;
}

}  // namespace shell::web
