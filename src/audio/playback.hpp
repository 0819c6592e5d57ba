// Playback of a recorded sound check through an external player.
#pragma once

#include <string>

#include "core/process.hpp"

namespace audio {

// The player command for `path` (afplay for .wav/.ogg when present, else ffplay),
// not yet started: the caller starts, waits for and kills it.
core::Result<core::ProcessOptions> PlayRecording(const std::string& path);

}  // namespace audio
