/*
 * Mounts a tmpfs through the mount command and fills it with one filler file that release deletes.
 * A failed mount is kept as text in problem_ rather than thrown.
 */
#include "small_disk.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/process.hpp"

namespace testsupport {

SmallDisk::SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  auto r = core::runCapture(core::Context(), {"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", dir_});
  if (!r) problem_ = r.error().message();
  else if (!r->status.success()) problem_ = "mount tmpfs: " + r->status.text() + " (needs root)";
  else mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // The lazy unmount detaches the folder even while files in it are open.
  if (mounted_) (void)core::runCapture(core::Context(), {"umount", "-l", dir_});
}

void SmallDisk::fill(int64_t leave) {
  int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0;) {
    if (leave > 0) size = static_cast<std::size_t>(std::clamp<int64_t>(freeBytes() - leave, 0, size));
    // A failed write halves the block, from 65536 down to 1 and then 0, so the last free bytes are
    // taken too.
    if (size > 0 && ::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
}

void SmallDisk::release() { ::unlink((dir_ + "/filler").c_str()); }

int64_t SmallDisk::freeBytes() const {
  // Returns -1 when the query fails, which fill clamps to 0.
  struct statvfs st{};
  if (::statvfs(dir_.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace testsupport
