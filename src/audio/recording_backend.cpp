// Backend detection with its process-wide cache, file names and recorder choice.
#include "audio/recording_backend.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"

namespace audio {

namespace {

// Guards cached, which is empty until the first detection and again after a reset.
std::mutex cacheMu;
std::optional<RecordingBackend> cached;

// A path found on PATH, empty when the search fails or finds a blank path.
std::string findExecutable(std::string_view name) {
  auto found = core::lookPath(name);
  if (!found || core::trim(*found).empty()) return {};
  return *found;
}

RecordingBackend detect() {
  std::string ffmpeg = findExecutable("ffmpeg");
  bool hasProbe = !findExecutable("ffprobe").empty();
  // ffmpeg alone decides the format; ffprobe only sets its flag and the wording of the reason.
  if (!ffmpeg.empty())
    return {"ogg", ".ogg", ffmpeg, true, hasProbe, "ffmpeg found — recording OGG (Opus)", "OGG (Opus)"};
  std::string reason = hasProbe ? "ffprobe found but ffmpeg missing — recording WAV (PCM); install ffmpeg for OGG"
                                : "ffmpeg not found — recording WAV (PCM)";
  return {"wav", ".wav", "", false, hasProbe, reason, "WAV (PCM)"};
}

}  // namespace

void to_json(core::Json& j, const RecordingBackend& b) {
  j = core::Json{{"format", b.Format},         {"extension", b.Extension}, {"ffmpegPath", b.FFmpegPath},
                 {"hasFfmpeg", b.HasFFmpeg},   {"hasFfprobe", b.HasFFprobe}, {"reason", b.Reason},
                 {"displayName", b.DisplayName}};
}

RecordingBackend DetectRecordingBackend() {
  // Held during the search too, so threads arriving together wait for one detection instead of
  // each running their own. The result is returned as a copy, which a later reset cannot change.
  std::lock_guard lock(cacheMu);
  if (!cached) cached = detect();
  return *cached;
}

void ResetRecordingBackendCache() {
  std::lock_guard lock(cacheMu);
  cached.reset();
}

// The extension is the backend's at this moment. If a reset and a new detection change the format
// before the file is opened, OpenSessionRecorder rejects the name.
std::string RecordingFileName(int64_t callID) {
  return fmt::format("call_{}{}", callID, DetectRecordingBackend().Extension);
}

std::string SoundCheckFileName(int64_t unixSeconds) {
  return fmt::format("soundcheck_{}{}", unixSeconds, DetectRecordingBackend().Extension);
}

std::string lowerExtension(std::string_view path) {
  // Searching only the last element keeps a dot in a folder name from counting: "/rec.d/call"
  // gives "", "call_7.run2.OGG" gives ".ogg".
  auto base = core::baseName(path);
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : core::toLower(base.substr(dot));
}

core::Result<RecordingSpace> RecordingSpaceIn(const std::string& dir, const RecordingBackend& backend, int sampleRate) {
  // Made absolute so that the climb below can go up to the root even from a relative folder.
  std::filesystem::path at = core::absPath(dir);
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) at = at.parent_path();
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return core::fail(core::sysError("statvfs", at.string(), errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before the multiplication.
  int64_t free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  // WAV takes two bytes per mono sample, so 16000 Hz needs 32000 bytes a second: 1,600,000,000
  // free bytes hold 50,000 seconds of WAV or 500,000 of Ogg. The floor of 1 keeps a zero rate from
  // dividing by zero.
  int64_t perSecond = backend.Format == "ogg" ? kOggBytesPerSecond : int64_t{2} * std::max(sampleRate, 1);
  return RecordingSpace{free, free / perSecond};
}

// The detected backend picks the recorder and the path only has to agree, unlike
// OpenRecorderByExtension, which goes by the path. A mismatch fails before any file is opened.
core::Result<std::unique_ptr<SessionRecorder>> OpenSessionRecorder(const std::string& path, int sampleRate) {
  auto backend = DetectRecordingBackend();
  auto ext = lowerExtension(path);
  if (backend.Format == "ogg") {
    if (ext != ".ogg") return core::failf("ogg backend requires .ogg path, got {}", core::quote(path));
    return TRY(OggRecorder::Open(path, sampleRate, backend.FFmpegPath));
  }
  if (ext != ".wav") return core::failf("wav backend requires .wav path, got {}", core::quote(path));
  return TRY(WAVRecorder::Open(path, sampleRate));
}

}  // namespace audio
