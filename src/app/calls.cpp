// Exported call operations: the active call with the worker's liveness, ended
// calls, one call in detail, its name, the profile, the session call's language, and the
// export of a call's recording through the shell's save dialog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"
#include "stt/language.hpp"

namespace app {

namespace {

// Where a call's recording is: an absolute path as it is; a relative one under the
// database's folder, or else its last element under the recordings folder.
struct RecordingLookup {
  std::string path;  // the file found, empty when none
  // The last path given to stat, which is the one lookupError names.
  std::string tried;
  // Meaningful only while path is empty: a second candidate that is found leaves the first one's
  // error number here.
  int errnum = 0;  // the last stat failure
};

RecordingLookup locateRecording(std::string_view audioPath, const std::string& dbPath,
                                const std::string& recordingsDir) {
  auto statOK = [](RecordingLookup& r, std::string candidate) {
    struct stat sb;
    r.tried = candidate;
    if (::stat(candidate.c_str(), &sb) == 0) {
      r.path = std::move(candidate);
      return true;
    }
    r.errnum = errno;
    return false;
  };
  RecordingLookup r;
  if (core::isAbsPath(audioPath)) {
    statOK(r, std::string(audioPath));
    return r;
  }
  // With the database at /data/app.db, a stored "recordings/call_7.ogg" is looked up as
  // /data/recordings/call_7.ogg, and failing that as call_7.ogg directly in the recordings folder.
  if (statOK(r, core::joinPath(core::dirName(dbPath), audioPath))) return r;
  statOK(r, core::joinPath(recordingsDir, core::baseName(audioPath)));
  return r;
}

core::Error lookupError(const RecordingLookup& r) { return core::sysError("stat", r.tried, r.errnum); }

// The path stored on a call comes from a database other programs write too, so
// only a regular recording file in the recordings folder (links resolved) is
// ever read for an export or an upload.
Status insideRecordings(const std::string& path, const std::string& recordingsDir) {
  auto outside = [] { return core::fail("recording file is outside the recordings folder"); };
  char resolved[PATH_MAX], root[PATH_MAX];
  // Both sides are resolved so that links and ".." are gone before the prefix comparison. A path
  // that does not exist cannot be resolved and is refused with the same message.
  if (!::realpath(path.c_str(), resolved) || !::realpath(recordingsDir.c_str(), root)) return outside();
  std::string_view file(resolved), dir(root);
  // A common prefix is not enough: the folder /data/rec also begins /data/rec-old/a.ogg, so the
  // next character must be a slash. The root "/" already ends in one and is exempt. The size test
  // comes first because it keeps the index in range.
  if (!file.starts_with(dir) || file.size() <= dir.size() || (file[dir.size()] != '/' && dir != "/")) return outside();
  struct stat sb;
  if (::stat(resolved, &sb) != 0 || !S_ISREG(sb.st_mode)) return outside();
  auto dot = file.rfind('.');
  // A dot before the last slash belongs to a folder name, so /a.b/call has no extension and is
  // refused below. Lower case lets .OGG pass.
  auto ext = dot == std::string_view::npos || dot < file.rfind('/') ? std::string() : core::toLower(file.substr(dot));
  if (ext != ".ogg" && ext != ".wav") return outside();
  return {};
}

std::string recordingsDirFromEnv() {
  auto dir = config::getenvTrimmed("RECORDINGS_DIR");
  return dir.empty() ? config::kDefaultRecordingsDir : dir;
}

// The file's own extension in lower case, ".wav" when it has none.
std::string exportExtension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return ".wav";
  return core::toLower(path.substr(dot));
}

// Local time, to the minute. tm counts years from 1900 and months from 0, hence the additions:
// call 7 at five past nine gives a name that starts with "session-7-" and ends in "_09-05.ogg".
std::string exportFileName(int64_t callID, core::WallClock::time_point now, std::string_view ext) {
  std::time_t t = core::WallClock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("session-{}-{:04}-{:02}-{:02}_{:02}-{:02}{}", callID, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, ext);
}

}  // namespace

Result<std::string> callAudioPath(const storage::CallDetail& call) {
  if (!call.HasAudio) return std::string();
  auto recordings = recordingsDirFromEnv();
  auto r = locateRecording(call.AudioPath, config::LoadDBPath(), recordings);
  if (r.path.empty()) {
    // A missing file is an ordinary answer here, while a failure such as denied permission is
    // reported.
    if (r.errnum == ENOENT) return std::string();
    return core::fail(core::wrap("recording file inaccessible", lookupError(r)));
  }
  // Runs only after the file was found, because insideRecordings would call a missing file an
  // outside one.
  TRY(insideRecordings(r.path, recordings));
  return r.path;
}

Status copyFile(const std::string& src, const std::string& dst) {
  // The source is opened first, so a source that cannot be read leaves no new target behind.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::fail(core::wrap("open source audio", core::sysError("open", src, errno)));
  // Opened without truncating: a target that is the source itself would be emptied before it is read.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) {
    // The error is built before the source is closed, because close may change errno.
    auto err = core::sysError("open", dst, errno);
    ::close(in);
    return core::fail(core::wrap("create export file", err));
  }
  struct stat from, to;
  Status opened;
  // Device and inode together identify a file, so the source is recognised even when the target
  // names it through a link or another spelling. Truncation has to stay the last of these tests.
  if (::fstat(in, &from) != 0 || ::fstat(out, &to) != 0) {
    opened = core::fail(core::wrap("create export file", core::sysError("stat", dst, errno)));
  } else if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
    opened = core::fail("cannot export a recording onto itself: choose another file");
  } else if (::ftruncate(out, 0) != 0) {
    opened = core::fail(core::wrap("create export file", core::sysError("truncate", dst, errno)));
  }
  if (!opened) {
    ::close(in);
    ::close(out);
    return opened;
  }
  char buf[1 << 16];
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = core::fail(core::wrap("copy audio", core::sysError("read", src, errno)));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 go out, the next round starts at
    // 40000 with 25536 left. An interrupted call is simply repeated.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = core::fail(core::wrap("copy audio", core::sysError("write", dst, errno)));
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!st) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier error takes precedence.
  if (::close(out) != 0 && st) return core::fail(core::sysError("close", dst, errno));
  return st;
}

Result<storage::ActiveCallPayload> App::GetActiveCall() {
  auto s = TRY(fromReadOnlyStore([&](storage::SQLiteStore& store) { return store.GetActiveCallSummary(ctx()); }));
  storage::ActiveCallPayload p;
  p.Active = s.Active;
  p.CallID = s.CallID;
  p.ProfileJSON = s.ProfileJSON;
  p.UpdatedAt = s.UpdatedAt;
  p.SpeakerStatus = s.SpeakerStatus;
  p.RespondentSpeakerID = s.RespondentSpeakerID;
  p.FastForwardCount = s.FastForwardCount;
  p.WorkerAliveAt = s.WorkerAliveAt;
  // The one value worked out here instead of copied from the summary: staleness is judged against
  // the app's clock at the time of the request.
  p.WorkerIsStale = storage::workerHeartbeatIsStale(s.WorkerAliveAt, s.StartedAt, s.Active, clock_->now());
  p.Questions = std::move(s.Questions);
  p.StartedAt = s.StartedAt;
  p.GuideJSON = s.GuideJSON;
  p.GuideBlockIndex = s.GuideBlockIndex;
  p.GuideQuestionIndex = s.GuideQuestionIndex;
  return p;
}

Result<std::vector<storage::EndedCallSummary>> App::ListEndedCalls() {
  return fromReadOnlyStore([&](storage::SQLiteStore& store) { return store.ListEndedCalls(ctx()); });
}

Result<storage::CallDetail> App::GetCall(int64_t callID) {
  return fromStoreForRead([&](storage::SQLiteStore& store) { return store.GetCall(ctx(), callID); });
}

Status App::RenameCall(int64_t callID, std::string_view name) {
  return withStore([&](storage::SQLiteStore& s) { return s.RenameCall(ctx(), callID, name); });
}

Status App::UpdateCallProfile(int64_t callID, std::string_view profileJSON) {
  auto st = withStore([&](storage::SQLiteStore& s) { return s.UpdateCallProfile(ctx(), callID, profileJSON); });
  // A failure reaches the interface twice, as an error event and as the result of the call.
  if (!st) emitError(st.error().message());
  return st;
}

// Finds the call, checks its recording, and only then asks where to save, so the user is not asked
// about a file that would be refused. Returns the path written.
Result<std::string> App::ExportCallAudio(int64_t callID) {
  if (callID <= 0) return core::fail("call id is required");
  auto cfg = TRY(config::Load());

  storage::CallDetail call;
  // An open session store is used when there is one; otherwise the existing database is opened
  // just for this read.
  if (auto s = currentStore()) {
    call = TRY(s->GetCall(ctx(), callID));
  } else {
    auto opened = TRY(storage::OpenExistingSQLite(cfg.DBPath, storage::OpenOptions{.clock = clock_}));
    // The result is kept unopened until the store is closed; a TRY on this line would return on
    // failure and skip Close.
    auto read = opened->GetCall(ctx(), callID);
    opened->Close();
    call = TRY(std::move(read));
  }
  if (call.ID == 0 || !call.HasAudio) return core::fail("no audio recording for this session");

  auto found = locateRecording(call.AudioPath, cfg.DBPath, cfg.RecordingsDir);
  if (found.path.empty()) return core::fail(core::wrap("recording file missing", lookupError(found)));
  TRY(insideRecordings(found.path, cfg.RecordingsDir));

  auto ext = exportExtension(found.path);
  // Anything other than .ogg is offered as WAV, in line with exportExtension, which answers .wav
  // for a name without an extension.
  auto filter = ext == ".ogg" ? FileFilter{"OGG audio", "*.ogg"} : FileFilter{"WAV audio", "*.wav"};
  auto target = TRY(askSavePath("Save session audio", exportFileName(callID, clock_->now(), ext), {filter}));
  // An empty target means no file was chosen: the answer is an empty path, not an error, and
  // nothing is copied.
  if (target.empty()) return std::string();
  TRY(copyFile(found.path, target));
  return target;
}

}  // namespace app
