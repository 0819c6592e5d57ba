/*
 * Lets one process at a time hold a database, through a lock on a file beside it. acquire opens
 * the file and tries the lock, then either records its own process id there or reads the holder's
 * id for the error. The lock alone decides ownership; the id only informs the user.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "core/fs.hpp"
#include "core/strings.hpp"

namespace app {

namespace {

pid_t readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  auto text = core::trimView(std::string_view(buf, static_cast<size_t>(n)));
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be a number: "4242\n" gives 4242, "42x" gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? pid : 0;
}

void recordHolder(int fd) {
  auto text = std::to_string(::getpid()) + "\n";
  // Emptied first, or "981\n" written over "12345\n" would leave "981\n5\n", which readHolder
  // rejects.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

core::Result<InstanceLock> InstanceLock::acquire(const std::string& databasePath) {
  auto db = core::absPath(databasePath);
  auto path = db + ".lock";
  auto opened = core::openPrivateFile(path, O_RDWR);
  if (!opened) return core::fail(core::wrap("lock database " + db, opened.error()));
  int fd = *opened;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close may change errno.
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return core::fail(core::wrap("lock database " + db, core::sysError("flock", path, err)));
    }
    AlreadyRunning holder{db, readHolder(fd)};
    ::close(fd);
    auto text = "Velmora Live is already running with the database " + db;
    if (holder.pid > 0) text += " (process " + std::to_string(holder.pid) + ")";
    return core::fail(core::Error::withPayload(std::move(text), std::move(holder)));
  }
  recordHolder(fd);
  return InstanceLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace app
