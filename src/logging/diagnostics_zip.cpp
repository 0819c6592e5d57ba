// The diagnostics archive, written with libzip: every entry deflated, added in a
// fixed order, log files read when added (they keep growing while we work).
#include "logging/diagnostics_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/strings.hpp"
#include "logging/bundle.hpp"

namespace logging {

namespace {

constexpr std::string_view kReadme = R"(Velmora Live diagnostics bundle
================================

Contents
  README.txt         this file
  manifest.txt       when, where and from which folders the bundle was made
  logs/bundle.txt    all logs merged for reading in one file
  logs/*.log         the raw JSON log files of the application and the research worker
  database/*.sqlite  a database snapshot with calls, transcripts, interface events and more

Tips
  Interface analytics lines of the latest run:
    jq -c 'select(.component == "analytics")' logs/latest.log
  Interface events in the database snapshot:
    sqlite3 database/talvo.sqlite "SELECT time, event, props_json FROM ui_events ORDER BY time;"
)";

core::Error zipError(zip_t* za) { return core::Error(zip_strerror(za)); }

// An archive being written; discarded (nothing written) unless closed.
class ZipWriter {
 public:
  ZipWriter(zip_t* za, std::string placeholder) : za_(za), placeholder_(std::move(placeholder)) {}
  ~ZipWriter() {
    if (!za_) return;
    zip_discard(za_);
    if (!placeholder_.empty()) ::unlink(placeholder_.c_str());
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  static core::Result<std::unique_ptr<ZipWriter>> create(const std::string& path) {
    // libzip writes the archive to a temporary file beside `path` and renames it at
    // close; until then (and after a failed close) the path is left as it was. The
    // temporary file takes the mode of the file it replaces, so an empty private
    // file put there first keeps the archive (a database copy and logs) 0600.
    std::string placeholder = core::fileExists(path) ? "" : path;
    TRY(core::preparePrivateFile(path));
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      core::Error e(fmt::format("{}: {}", path, zip_error_strerror(&err)));
      zip_error_fini(&err);
      if (!placeholder.empty()) ::unlink(placeholder.c_str());
      return core::fail(e);
    }
    return std::make_unique<ZipWriter>(za, std::move(placeholder));
  }

  core::Status addText(const std::string& name, std::string data) {
    auto& kept = buffers_.emplace_back(std::move(data));  // libzip reads it at close
    zip_source_t* src = zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (!src) return core::fail(core::wrap("add " + name, zipError(za_)));
    return add(name, src);
  }

  // The file is read when the archive is closed.
  core::Status addFile(const std::string& name, const std::string& path) {
    zip_source_t* src = zip_source_file(za_, path.c_str(), 0, -1);
    if (!src) return core::fail(core::wrap("add " + name, zipError(za_)));
    return add(name, src);
  }

  core::Status close() {
    if (zip_close(za_) != 0) return core::fail(zipError(za_));
    za_ = nullptr;
    return core::ok();
  }

 private:
  core::Status add(const std::string& name, zip_source_t* src) {
    zip_int64_t index = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return core::fail(core::wrap("add " + name, zipError(za_)));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      return core::fail(core::wrap("add " + name, zipError(za_)));
    return core::ok();
  }

  zip_t* za_;
  std::string placeholder_;  // created here: removed again when nothing is written
  std::deque<std::string> buffers_;
};

// A private folder (0700) for the database copy, removed with its contents at scope end.
class PrivateTempDir {
 public:
  static core::Result<std::unique_ptr<PrivateTempDir>> create() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = core::joinPath(env && *env ? env : "/tmp", "velmora-diag-XXXXXX");
    if (!::mkdtemp(tmpl.data())) return core::fail(core::sysError("mkdtemp", tmpl, errno));
    return std::unique_ptr<PrivateTempDir>(new PrivateTempDir(std::move(tmpl)));
  }
  ~PrivateTempDir() {
    if (!file_.empty()) ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A new empty file "velmora-db-*.sqlite" inside.
  core::Result<std::string> newDatabaseFile() {
    std::string tmpl = core::joinPath(dir_, "velmora-db-XXXXXX.sqlite");
    int fd = ::mkstemps(tmpl.data(), 7);
    if (fd < 0) return core::fail(core::sysError("mkstemps", tmpl, errno));
    ::close(fd);
    file_ = tmpl;
    return tmpl;
  }

 private:
  explicit PrivateTempDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::string file_;
};

std::string snapshotEntryName(const std::string& dbPath) {
  auto base = core::baseName(dbPath);
  if (base.empty() || base == "." || base == "/") base = "talvo.sqlite";
  return "database/" + base;
}

// The raw log as it is now; nothing when it has vanished meanwhile.
core::Result<std::optional<std::string>> readLogFile(const std::string& path) {
  auto text = core::readFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (!core::fileExists(path)) return std::optional<std::string>();
  return core::fail(text.error());
}

core::Status addLogs(ZipWriter& zip, const std::string& logDir, const std::vector<LogSection>& sections) {
  std::vector<std::string> paths;
  for (const auto& s : sections) paths.push_back(s.path);
  paths.push_back(core::joinPath(logDir, "latest.log"));
  for (const auto& path : paths) {
    auto text = TRY(readLogFile(path));
    if (text) TRY(zip.addText("logs/" + core::baseName(path), std::move(*text)));
  }
  return core::ok();
}

}  // namespace

const core::Error& ErrNoDatabaseToCopy() {
  static const core::Error e = core::Error::sentinel("no database to copy");
  return e;
}

core::Status WriteDiagnosticsZip(const std::string& archivePath, const std::string& dbPath,
                                 const DatabaseBackup& backup) {
  auto path = core::cleanPath(archivePath);
  auto zip = TRY_WRAP("create zip", ZipWriter::create(path));
  auto logDir = bundleLogDir();

  TRY(zip->addText("manifest.txt", fmt::format("exported_at={}\nhost={}\nlog_dir={}\ndb_path={}\n", utcNowSeconds(),
                                               hostName(), logDir, dbPath)));
  TRY(zip->addText("README.txt", std::string(kReadme)));
  TRY(zip->addText("logs/bundle.txt", TRY_WRAP("bundle text", BundleText())));
  TRY(addLogs(*zip, logDir, TRY(discoverLogSections(logDir))));

  std::unique_ptr<PrivateTempDir> tmp;  // outlives the close, which reads the copy
  if (!core::trimView(dbPath).empty()) {
    tmp = TRY_WRAP("temp db", PrivateTempDir::create());
    auto copy = TRY_WRAP("temp db", tmp->newDatabaseFile());
    if (auto st = backup(copy); !st) {
      if (!errors::is(st.error(), ErrNoDatabaseToCopy())) return core::fail(core::wrap("database backup", st.error()));
    } else {
      TRY(zip->addFile(snapshotEntryName(dbPath), copy));
    }
  }
  return zip->close();
}

}  // namespace logging
