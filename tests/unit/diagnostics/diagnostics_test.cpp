// The diagnostics archive as support receives it, opened with libzip and its
// database snapshot with SQLite; and the export operation around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "json_lines.hpp"
#include "logging/diagnostics_zip.hpp"
#include "logging/logger.hpp"
#include "logging/testing.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// One context that is never cancelled, shared by the store calls in these tests.
const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// An archive member read fully into memory, with the compression noted so that tests can check it.
struct Entry {
  std::string name;
  std::string data;
  bool deflated;
};

// ZIP_CHECKCONS makes libzip run extra consistency checks on open, so a damaged archive fails
// here. After a failed open the function returns an empty list, because the calls below need a
// valid handle.
std::vector<Entry> readZip(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(za, nullptr) << path << ": libzip error " << code;
  if (!za) return {};
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    // Asks for the whole uncompressed size in one read. A smaller count would mean that the member
    // is shorter than the archive's directory says.
    EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.push_back({st.name, data, st.comp_method == ZIP_CM_DEFLATE});
  }
  zip_close(za);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.name);
  return out;
}

// The order of a directory iterator is unspecified, so the names are sorted to allow comparison
// with a fixed list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Logging into a private folder with a worker log beside it; an App whose database,
// exports and temporary files are private too.
struct Fixture {
  // Declaration order matters in this struct. dir comes first because the paths are built from it,
  // and env comes before the App so that DB_PATH and TMPDIR already point into the private folder
  // when the App is constructed.
  testsupport::TempDir dir;
  std::string dbPath = dir.file("data/velmora.sqlite");
  std::string exports = dir.file("exports");
  testsupport::EnvGuard env{{{"DB_PATH", dbPath}, {"TMPDIR", dir.file("tmp")}}};
  std::string runLog;
  app::App a;
  testsupport::RecordingShell shell;

  // The folders must exist before logging and the App use them. The logger is reached through free
  // functions, not through the fixture, so it is reset before Init and again in the destructor to
  // keep one test's log folder out of the next.
  Fixture() {
    fs::create_directories(dir.file("data"));
    fs::create_directories(dir.file("tmp"));
    fs::create_directories(exports);
    logging::resetForTesting();
    runLog = logging::Init({.dir = dir.file("logs")}).value();
    dir.write("logs/hypotheses-worker.log", R"({"msg":"worker up"})" "\n");
    a.startup(&shell);
  }
  // Runs before the members are destroyed, so the shell whose address startup received and the
  // temporary directory both still exist during shutdown.
  ~Fixture() {
    a.shutdown();
    logging::resetForTesting();
  }
  // Opens the database and hands the store to the App. Tests that do not call this run without a
  // session, and the database file is then not created.
  storage::StorePtr session() {
    auto s = storage::OpenSQLite(dbPath);
    EXPECT_TRUE(s) << s.error().message();
    a.setStore(*s);
    return *s;
  }
};

TEST(ExportLogsBundle, ArchiveHoldsEntriesInOrderAndASnapshotOfTheOpenSession) {
  Fixture f;
  auto s = f.session();
  auto project = s->CreateResearchBatch(bg(), "Checkout study");
  ASSERT_TRUE(project) << project.error().message();
  auto call = s->StartCall(bg(), project->ID, "en");
  ASSERT_TRUE(call) << call.error().message();
  ASSERT_TRUE(s->InsertBatchWithSpeaker(bg(), "I pay by card", storage::batchSpeakerMetaFromEvent("A")));

  // Sets in advance the answer the save dialog will give; the App receives it as if the user had
  // picked that path.
  f.shell.setSavePath(f.exports + "/bundle.zip");
  auto path = f.a.ExportLogsBundle();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, f.exports + "/bundle.zip");
  EXPECT_THAT(f.shell.lastSuggestedName(), MatchesRegex("velmora-diagnostics-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}\\.zip"));

  auto entries = readZip(*path);
  auto runName = "logs/" + core::baseName(f.runLog);
  // The order is part of the check, and the numeric indexes below depend on it: 0 is the manifest,
  // 2 the merged log text, 3 the run log, 4 the worker log and 6 the database.
  EXPECT_THAT(names(entries), ElementsAre("manifest.txt", "README.txt", "logs/bundle.txt", runName,
                                          "logs/hypotheses-worker.log", "logs/latest.log", "database/velmora.sqlite"));
  for (auto& e : entries) EXPECT_TRUE(e.deflated) << e.name;
  EXPECT_THAT(entries[0].data, MatchesRegex("exported_at=[0-9T:Z-]+\nhost=[^\n]*\nlog_dir=" + f.dir.file("logs") +
                                            "\ndb_path=" + f.dbPath + "\n"));
  EXPECT_THAT(entries[1].data, HasSubstr("SELECT time, event, props_json FROM ui_events ORDER BY time"));
  EXPECT_THAT(entries[2].data, StartsWith("=== Velmora — session logs ===\n"));
  EXPECT_THAT(entries[2].data, HasSubstr("msg=worker up"));
  // The worker log goes in byte for byte, whereas the merged text above shows the same record as
  // "msg=worker up".
  EXPECT_EQ(entries[4].data, R"({"msg":"worker up"})" "\n");
  EXPECT_THAT(entries[3].data, HasSubstr(R"("msg":"log.init")"));

  // The snapshot is a database of its own with the call and its transcript.
  auto snapshot = f.dir.file("snapshot.sqlite");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // SQLite opens it.
  std::ofstream(snapshot, std::ios::binary) << entries[6].data;
  // Opened read-only and without the create flag, so a missing file would be an error and not a
  // new empty database.
  auto conn = storage::sqlite::Conn::open(snapshot, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn);
  // The store s is still open at this point, so the rows must have reached the copy without the
  // session being closed first.
  EXPECT_EQ((*conn)->queryValue<int64_t>("SELECT id FROM calls WHERE status = 'active'").value(), *call);
  EXPECT_EQ((*conn)->queryValue<std::string>("SELECT text FROM batches").value(), "I pay by card");
  // TMPDIR points to this folder, which makes a leftover working copy visible here.
  EXPECT_TRUE(listDir(f.dir.file("tmp")).empty()) << "the temporary copy is removed";

  auto logged = testsupport::parseJsonLines(core::readFile(f.runLog).value());
  auto exported = std::find_if(logged.begin(), logged.end(), [](auto& l) { return l["msg"] == "diagnostics exported"; });
  ASSERT_NE(exported, logged.end());
  EXPECT_EQ((*exported)["component"], "ui");
  EXPECT_EQ((*exported)["path"], *path);
  // The record gives the size of the finished archive, so it can only be written once the file is
  // complete.
  EXPECT_EQ((*exported)["bytes"], fs::file_size(*path));
  EXPECT_EQ((*exported)["db_path"], f.dbPath);
}

// An empty path stands for a cancelled dialog. The export then succeeds with an empty result, so
// callers must not read success as "a file was written".
TEST(ExportLogsBundle, NamesCancelAndNoDatabaseYet) {
  Fixture f;
  f.shell.setSavePath("");
  EXPECT_EQ(f.a.ExportLogsBundle().value(), "");
  EXPECT_TRUE(listDir(f.exports).empty()) << "a cancelled dialog writes nothing";

  // ".zip" is appended unless the name already ends with it in either case. Just the end counts,
  // so "a.zip.txt" becomes "a.zip.txt.zip".
  for (auto [chosen, want] : {std::pair{"report", "report.zip"}, {"upper.ZIP", "upper.ZIP"}, {"a.zip.txt", "a.zip.txt.zip"}}) {
    f.shell.setSavePath(f.exports + "/" + chosen);
    auto path = f.a.ExportLogsBundle();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, f.exports + "/" + want);
  }
  EXPECT_THAT(listDir(f.exports), ElementsAre("a.zip.txt.zip", "report.zip", "upper.ZIP"));
  // Without any database the logs still go out, without a snapshot.
  auto entries = readZip(f.exports + "/report.zip");
  // The snapshot would be the last entry, so a list that ends with latest.log has none.
  EXPECT_EQ(names(entries).back(), "logs/latest.log");
  // The export must not create a database as a side effect of looking for one.
  EXPECT_FALSE(fs::exists(f.dbPath));
}

TEST(ExportLogsBundle, FailureLeavesNothingUnderTheChosenName) {
  Fixture f;
  // Not a database: the copy fails after the logs were taken in.
  f.dir.write("data/velmora.sqlite", std::string(4096, 'x'));

  f.shell.setSavePath(f.exports + "/fresh.zip");
  auto fresh = f.a.ExportLogsBundle();
  ASSERT_FALSE(fresh);
  EXPECT_THAT(fresh.error().message(), StartsWith("database backup: "));

  // A name claimed with an empty file (browser mode) is released again; an earlier
  // archive the user chose to replace stays as it was.
  f.dir.write("exports/claimed.zip", "");
  f.shell.setSavePath(f.exports + "/claimed.zip");
  EXPECT_FALSE(f.a.ExportLogsBundle());
  f.dir.write("exports/old.zip", "previous archive");
  f.shell.setSavePath(f.exports + "/old.zip");
  EXPECT_FALSE(f.a.ExportLogsBundle());

  // This one list covers all three attempts: fresh.zip was not left behind, the empty claimed.zip
  // was removed, and old.zip, which had content, was kept.
  EXPECT_THAT(listDir(f.exports), ElementsAre("old.zip"));
  EXPECT_EQ(core::readFile(f.exports + "/old.zip").value(), "previous archive");
  EXPECT_TRUE(listDir(f.dir.file("tmp")).empty());
}

// The snapshot is made by a callback that receives the path it must write to. If it fails, its
// error comes back with "database backup: " in front and the target keeps its old content, so the
// target is replaced only after the callback has succeeded.
TEST(WriteDiagnosticsZip, ReplacesAnOlderFileAndUsesTheDefaultSnapshotName) {
  Fixture f;
  auto target = f.exports + "/x.zip";
  f.dir.write("exports/x.zip", "not a zip");
  auto st = logging::WriteDiagnosticsZip(target, "/", [](const std::string&) -> core::Status {
    return core::fail("disk full");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "database backup: disk full");
  EXPECT_EQ(core::readFile(target).value(), "not a zip");

  // Neither "/" nor "." contains a usable file name, so the entry inside the archive gets the
  // default name checked below.
  auto ok = logging::WriteDiagnosticsZip(target, ".", [&](const std::string& copy) {
    // The stream is a temporary, so its content is flushed and closed before the callback reports
    // success.
    std::ofstream(copy) << "copy";
    return core::ok();
  });
  ASSERT_TRUE(ok) << ok.error().message();
  auto entries = readZip(target);
  EXPECT_EQ(entries.back().name, "database/talvo.sqlite");
  EXPECT_EQ(entries.back().data, "copy");
}

TEST(GetLogsBundleText, MergesTheLogFolder) {
  Fixture f;
  auto text = f.a.GetLogsBundleText();
  ASSERT_TRUE(text) << text.error().message();
  // The fixture produces one run log and one worker log, which makes 2 files. The latest.log entry
  // seen in the archive does not add to the count.
  EXPECT_THAT(*text, HasSubstr("Log dir: " + f.dir.file("logs") + "\nFiles: 2\n"));
  EXPECT_THAT(*text, HasSubstr("──────── Hypotheses worker (hypotheses-worker.log, 1 lines) ────────\nmsg=worker up\n"));
}

}  // namespace
