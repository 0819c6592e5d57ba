// Export directory and collision-free file names for browser-mode saves.
#include "shell/web/export_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "config/config.hpp"
#include "core/fs.hpp"

namespace shell::web {

std::string exportDir() { return config::exportDirFromEnv(); }

namespace {

// Only a plain file name: the suggestion may carry a title the user typed.
std::string safeFileName(std::string_view suggested) {
  auto slash = suggested.find_last_of('/');
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") name = "export";
  return name;
}

}  // namespace

core::Result<std::string> reserveExportPath(const std::string& dir, std::string_view suggestedName) {
  TRY(core::makeDirs(dir));
  auto name = safeFileName(suggestedName);
  auto dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  auto stem = name.substr(0, dot), ext = name.substr(dot);
  for (int n = 1; n < 10000; ++n) {
    auto candidate = core::joinPath(dir, n == 1 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    // Creating the file claims the name, so two saves at once never share it. Its
    // mode follows the umask, as a save from the desktop dialog does; the writer
    // of a private export (the diagnostics archive) narrows it.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return core::fail(core::sysError("create", candidate, errno));
  }
  return core::failf("no free file name for {} in {}", name, dir);
}

}  // namespace shell::web
