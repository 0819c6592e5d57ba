// One running application per database: two processes recording into the same
// calls would interleave their transcripts and fight over the active call.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace app {

// The payload of the error `InstanceLock::acquire` returns when another process holds the lock.
struct AlreadyRunning {
  std::string databasePath;
  pid_t pid = 0;  // 0 when the holder did not record itself
};

// An advisory lock (flock) on "<database>.lock", held for the life of the object.
// The kernel drops it when the process ends, however it ends, so a crash never
// leaves a stale lock behind.
class InstanceLock {
 public:
  // Takes the lock without waiting. Another holder: an error with an `AlreadyRunning`
  // payload and the text "Velmora Live is already running with the database <path> (process <pid>)".
  // Other failures (an unwritable folder): "lock database <path>: <reason>".
  static core::Result<InstanceLock> acquire(const std::string& databasePath);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app
