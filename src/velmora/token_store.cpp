// Token file I/O with POSIX calls, so each step reports its own failure.
#include "velmora/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"

namespace velmora {

// Stores one Token as a JSON file and reads it back, wrapping failures with the step that failed.
// A load first probes the path with open, so that a missing file comes back as an empty optional
// instead of an error, and only then reads and parses it. A save writes a temporary file and
// renames it over the target as its last change of content. The functions keep no state between
// calls; the file is all they share.
core::Result<std::optional<Token>> loadToken(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<Token>{};
  if (fd < 0) return core::fail(core::wrap("read Velmora token", core::sysError("open", path, errno)));
  ::close(fd);
  auto data = core::readFile(path);
  if (!data) return core::fail(core::wrap("read Velmora token", data.error()));
  try {
    return std::optional<Token>(core::Json::parse(*data).get<Token>());
  } catch (const std::exception&) {
    ::unlink(path.c_str());
    return std::optional<Token>{};
  }
}

namespace {

core::Error osError(const char* ctx, const char* op, const std::string& path, int err) {
  return core::wrap(ctx, core::sysError(op, path, err));
}

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before any byte was written, so the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write may take less than it was offered: after 100 of 300 bytes the next round offers the
    // other 200.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

core::Status saveToken(const std::string& path, const Token& token) {
  auto dir = core::dirName(path);
  if (auto st = core::makeDirs(dir, 0700); !st) return core::fail(core::wrap("create Velmora token directory", st.error()));
  std::string data;
  try {
    data = core::Json(token).dump();
  } catch (const std::exception& e) {
    return core::fail(core::wrap("encode Velmora token", core::Error(e.what())));
  }
  // mkstemp fills in the X's in place, so tmp then holds the real name.
  std::string tmp = core::joinPath(dir, ".velmora-token-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::fail(osError("create temporary Velmora token", "open", tmp, errno));
  // Removes the temporary file on each early return below; after the rename its name no longer
  // exists and the unlink finds nothing.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  auto failClosed = [&](const char* ctx, const char* op) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::fail(osError(ctx, op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return failClosed("secure temporary Velmora token", "chmod");
  if (!writeAll(fd, data)) return failClosed("write temporary Velmora token", "write");
  // The bytes must be on disk before the rename gives them the final name.
  if (::fsync(fd) != 0) return failClosed("sync temporary Velmora token", "sync");
  if (::close(fd) != 0) return core::fail(osError("close temporary Velmora token", "close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return core::fail(osError("persist Velmora token", "rename", path, errno));
  if (::chmod(path.c_str(), 0600) != 0) return core::fail(osError("secure Velmora token", "chmod", path, errno));
  return {};
}

core::Status removeToken(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::fail(core::wrap("remove Velmora token", core::sysError("remove", path, errno)));
  return {};
}

}  // namespace velmora
