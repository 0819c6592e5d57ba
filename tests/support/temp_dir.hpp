// Test helpers: a temporary directory removed at the end of the test, and an
// environment override restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to path()/name (creating parent folders) and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Sets or unsets variables for the lifetime of the guard; restores the old values after.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars);
  ~EnvGuard();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
