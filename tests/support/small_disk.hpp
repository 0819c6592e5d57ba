// A small tmpfs mounted over a folder for one test, to be filled up like a full
// disk and freed again. Mounting needs root: problem() says why it is missing.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  // Mounts a tmpfs of `size` (mount's syntax, "16m") over `dir`, creating it.
  SmallDisk(std::string dir, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& problem() const { return problem_; }
  const std::string& path() const { return dir_; }
  // Takes the free space with a filler file, all of it or all but `leave` bytes.
  void fill(int64_t leave = 0);
  // Removes the filler.
  void release();
  int64_t freeBytes() const;

 private:
  std::string dir_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace testsupport
