// A call's recording made of runs. While a call is live or interrupted each run
// (one session of it) records into a segment file of its own, so resuming a call
// never touches the audio of earlier runs and a crash leaves every segment
// playable. When the call ends, its segments are joined without re-encoding into
// the call's one recording file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.hpp"
#include "core/error.hpp"

namespace audio {

// "call_<id>.run<run><ext>", for example call_12.run2.ogg.
std::string RecordingSegmentName(int64_t callID, int run, std::string_view ext);

struct RecordingSegment {
  int run = 0;
  std::string path;
};
// The call's segment files in `dir`, in run order; empty when there are none. A
// join a crash cut off is settled first.
core::Result<std::vector<RecordingSegment>> ListRecordingSegments(const std::string& dir, int64_t callID);

// The audio length of a recording file in ms: a WAV file's from the PCM bytes on
// disk (a header left behind by a crash does not matter), an Ogg file's from
// ffprobe. A file without audio (an encoder that got no input) is 0.
core::Result<int64_t> RecordingDurationMs(const std::string& path);

// Joins `segments` (all of one format, in order) into `out`: each later segment's
// WAV samples or Ogg pages are appended to the first one's file, checked by length
// and only then removed; the first file is finally renamed to `out`. A join needs
// no more free space than its largest segment, and one cut off leaves segments
// that join again. Returns the joined length in ms.
core::Result<int64_t> JoinRecordingSegments(const std::vector<std::string>& segments, const std::string& out);

// A recorder chosen by the extension of `path` (".wav" or ".ogg"), whatever the
// detected backend: a resumed call keeps the format of its first run.
core::Result<std::unique_ptr<SessionRecorder>> OpenRecorderByExtension(const std::string& path, int sampleRate);

}  // namespace audio
