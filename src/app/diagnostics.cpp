// Logs for support: the readable bundle text and the diagnostics archive saved
// where the user chooses.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "logging/bundle.hpp"
#include "logging/diagnostics_zip.hpp"
#include "storage/store.hpp"

namespace app {

namespace {

std::string diagnosticsFileName(core::WallClock::time_point now) {
  std::time_t t = core::WallClock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("velmora-diagnostics-{:04}-{:02}-{:02}_{:02}-{:02}.zip", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string withZipExtension(const std::string& path) {
  bool hasZip = path.size() >= 4 && core::equalFold(std::string_view(path).substr(path.size() - 4), ".zip");
  return hasZip ? path : path + ".zip";
}

// Browser mode claims the name with an empty file before anything is written.
bool isEmptyFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

Result<std::string> App::GetLogsBundleText() { return logging::BundleText(); }

Result<std::string> App::ExportLogsBundle() {
  auto dbPath = config::LoadDBPath();
  auto chosen = TRY(askSavePath("Save diagnostics bundle", diagnosticsFileName(clock_->now()),
                                {FileFilter{"ZIP archive", "*.zip"}}));
  if (chosen.empty()) return std::string();
  auto path = withZipExtension(chosen);

  // The session's own connection sees everything it wrote; without a session the
  // file is copied read-only. No database yet still gives an archive of the logs.
  auto backup = [&](const std::string& target) -> Status {
    if (auto s = currentStore()) return s->BackupToFile(ctx(), target);
    if (!core::fileExists(dbPath)) return core::fail(logging::ErrNoDatabaseToCopy());
    return storage::BackupDatabaseFile(ctx(), dbPath, target);
  };
  bool placeholder = isEmptyFile(path);
  if (auto st = logging::WriteDiagnosticsZip(path, dbPath, backup); !st) {
    if (placeholder) ::unlink(path.c_str());
    return core::fail(st.error());
  }

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return core::fail(core::wrap("stat diagnostics zip", core::sysError("stat", path, errno)));
  logging::Component("ui").info("diagnostics exported",
                                {{"path", path}, {"bytes", static_cast<int64_t>(st.st_size)}, {"db_path", dbPath}});
  return path;
}

}  // namespace app
