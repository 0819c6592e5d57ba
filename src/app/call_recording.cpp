/*
 * Keeps each run of a call in a file of its own and makes one file of them at the end. The state
 * lives in the file names in the recordings folder, not in memory, so each exported function lists
 * the segments afresh. Opening a run settles leftover files first and then picks the next run
 * number; joining and measuring fall back to the call's own file when no segments exist.
 */
#include "app/call_recording.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "audio/recorder.hpp"
#include "audio/recording_backend.hpp"
#include "audio/recording_segments.hpp"
#include "config/config.hpp"
#include "core/fs.hpp"

namespace app {

namespace {

// "<dir>/call_<id>.ogg" or ".wav" when such a file exists; empty otherwise.
std::string ownRecording(const std::string& dir, int64_t callID) {
  // The order matters: with both files present the .ogg one is answered.
  for (const char* ext : {".ogg", ".wav"}) {
    auto path = core::joinPath(dir, fmt::format("call_{}{}", callID, ext));
    if (core::fileExists(path)) return path;
  }
  return {};
}

core::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(core::sysError("rename", from, errno));
  return {};
}

}  // namespace

core::Result<RunRecording> openRunRecording(const std::string& dir, int64_t callID, bool newCall, int sampleRate) {
  TRY_WRAP("create recordings dir", core::makeDirs(dir, config::kRecordingsDirMode));
  auto segments = TRY_WRAP("open session recorder", audio::ListRecordingSegments(dir, callID));
  auto own = ownRecording(dir, callID);
  if (newCall) {
    // The suffix goes after the extension, as in call_7.ogg.orphaned-<seconds>, so ownRecording,
    // which looks for exact names, no longer finds the file.
    auto aside = fmt::format(".orphaned-{}", ::time(nullptr));
    for (const auto& s : segments) TRY_WRAP("open session recorder", renameFile(s.path, s.path + aside));
    if (!own.empty()) TRY_WRAP("open session recorder", renameFile(own, own + aside));
    // With the list empty, the code below treats this as a first run: base length 0, run 1, the
    // detected backend's format.
    segments.clear();
  } else if (segments.empty() && !own.empty()) {
    // The lone file becomes run 0, so the run opened below is still run 1.
    auto first = core::joinPath(dir, audio::RecordingSegmentName(callID, 0, audio::lowerExtension(own)));
    TRY_WRAP("open session recorder", renameFile(own, first));
    segments.push_back({0, first});
  }
  RunRecording out;
  // Earlier runs of 60000 and 30000 ms give a base of 90000. One unreadable length fails the
  // opening, since later offsets would be wrong.
  for (const auto& s : segments) out.baseMs += TRY_WRAP("open session recorder", audio::RecordingDurationMs(s.path));
  auto ext = segments.empty() ? audio::DetectRecordingBackend().Extension : audio::lowerExtension(segments.front().path);
  // Counts on from the last run's number, not from how many there are: after runs 1 and 3 comes 4,
  // so an existing segment is not overwritten. This relies on the list being ordered by run.
  out.path = core::joinPath(dir, audio::RecordingSegmentName(callID, segments.empty() ? 1 : segments.back().run + 1, ext));
  out.recorder = TRY_WRAP("open session recorder", audio::OpenRecorderByExtension(out.path, sampleRate));
  return out;
}

core::Result<CallRecording> joinCallRecording(const std::string& dir, int64_t callID) {
  auto segments = TRY_WRAP("join recording", audio::ListRecordingSegments(dir, callID));
  CallRecording out;
  // Without segments there is nothing to join: the call's own file is answered as it stands, or an
  // empty result when there is none.
  if (segments.empty()) {
    auto own = ownRecording(dir, callID);
    if (own.empty()) return out;
    out.rel = core::joinPath(core::baseName(dir), core::baseName(own));
    out.durationMs = TRY_WRAP("join recording", audio::RecordingDurationMs(own));
    return out;
  }
  auto name = fmt::format("call_{}{}", callID, audio::lowerExtension(segments.front().path));
  std::vector<std::string> paths;
  for (const auto& s : segments) paths.push_back(s.path);
  out.durationMs = TRY_WRAP("join recording", audio::JoinRecordingSegments(paths, core::joinPath(dir, name)));
  out.rel = core::joinPath(core::baseName(dir), name);
  return out;
}

core::Result<int64_t> recordedMs(const std::string& dir, int64_t callID) {
  auto segments = TRY(audio::ListRecordingSegments(dir, callID));
  int64_t total = 0;
  for (const auto& s : segments) total += TRY(audio::RecordingDurationMs(s.path));
  // The call's own file counts only when there are no segments; it is never added to their sum.
  if (segments.empty())
    if (auto own = ownRecording(dir, callID); !own.empty()) total = TRY(audio::RecordingDurationMs(own));
  return total;
}

}  // namespace app
