// A call's recording across its runs: each session of a call records a segment of
// its own; when the call ends the segments are joined into the call's one file,
// whose path the call stores. A file named like the call's recording on an active
// call that has no segments (left by an older version) is its first run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace audio {
class SessionRecorder;
}

namespace app {

struct RunRecording {
  std::shared_ptr<audio::SessionRecorder> recorder;
  std::string path;
  double baseMs = 0;  // the length of the call's earlier runs
};
// Opens the next segment of the call's recording in `dir`, in the format of the call's
// earlier runs (the detected backend's for a first run). Files a new call finds under
// its names come from another database: they are renamed aside, never reused or lost.
core::Result<RunRecording> openRunRecording(const std::string& dir, int64_t callID, bool newCall, int sampleRate);

struct CallRecording {
  std::string rel;  // the path to store on the call; empty when nothing was recorded
  int64_t durationMs = 0;
};
// Joins the call's segments into "<dir>/call_<id>.<ext>" (each segment removed once
// it is in) and names it as stored on the call: "<last element of dir>/call_<id>.<ext>".
// A join that fails leaves the call's audio in files that the next join takes up.
core::Result<CallRecording> joinCallRecording(const std::string& dir, int64_t callID);
// What the call has recorded so far (ms): its segments together, or its own file.
core::Result<int64_t> recordedMs(const std::string& dir, int64_t callID);

}  // namespace app
