/*
 * Cleans and joins paths as plain text, and wraps the system calls for directories and whole
 * files. The join, base and directory helpers all go through cleanPath, so they agree on one
 * spelling of a path. Failing calls become "op path: reason" errors through sysError, which takes
 * the errno value as an argument, so a caller that must close a descriptor first saves errno.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/strings.hpp"

namespace core {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the last real name; with none left it is dropped under "/" but kept in a
    // relative path. So "/a/../../b" becomes "/b", while "a/../../b" becomes "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Two empty elements give "", not the "." that cleanPath returns for empty text, so the
  // three-part form can start from them.
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

bool isAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  char buf[4096];
  // Without a working directory the result stays relative.
  if (!getcwd(buf, sizeof buf)) return cleanPath(path);
  return joinPath(buf, path);
}

std::string baseName(std::string_view path) {
  auto p = cleanPath(path);
  auto slash = p.rfind('/');
  // Cleaning has removed a trailing slash, so "a/b/" gives "b"; the root has no name after its
  // slash and is returned whole.
  return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/" instead of an empty prefix, which would clean to
  // ".". A trailing slash counts as a separator here: "a/b/" yields "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string homeDir() {
  // A HOME of only white space counts as unset.
  if (const char* h = std::getenv("HOME"); h && !trimView(h).empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length must come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  return Error(text + ": " + reason);
}

Status makeDirs(const std::string& path, mode_t mode) {
  auto clean = cleanPath(path);
  // Creates each prefix in turn, from the top down. Starting at 1 skips the leading slash: "/a/b"
  // makes "/a" at position 2 and "/a/b" at position 4, the end of the text.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", prefix, errno));
  }
  // mkdir reports EEXIST for a plain file as well, so the final path is checked to be a directory.
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) return fail(sysError("stat", clean, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", clean, ENOTDIR));
  return {};
}

Result<int> openPrivateFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(sysError("open", path, errno));
  // The mode passed to open affects only a newly created file and is narrowed by the umask; fchmod
  // sets it in both cases.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("chmod", path, err));
  }
  return fd;
}

Status preparePrivateFile(const std::string& path) {
  int fd = TRY(openPrivateFile(path, O_WRONLY));
  ::close(fd);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace core
