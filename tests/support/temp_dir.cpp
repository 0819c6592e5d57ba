/*
 * Creates and removes temporary folders, and overrides environment variables while keeping a log
 * of their old values. Each override is remembered before it is made, and the guard's destructor
 * undoes the log.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

EnvGuard::EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
  for (auto& [k, v] : vars) v ? set(k, *v) : unset(k);
}

EnvGuard::~EnvGuard() {
  // Goes backwards so that a variable changed twice ends with its oldest value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
}

void EnvGuard::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // nullopt marks a variable that was not set, as distinct from one set to empty text.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

}  // namespace testsupport
