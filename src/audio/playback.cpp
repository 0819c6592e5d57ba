// Chooses the external player of a sound-check recording.
#include "audio/playback.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "audio/recording_backend.hpp"
#include "core/fs.hpp"

namespace audio {

core::Result<core::ProcessOptions> PlayRecording(const std::string& path) {
  struct stat st{};
  // Checked before a player is chosen, so a missing recording is reported with its own cause.
  if (::stat(path.c_str(), &st) != 0)
    return core::fail(core::wrap("sound check recording missing", core::sysError("stat", path, errno)));
  auto ext = lowerExtension(path);
  if (ext == ".wav" || ext == ".ogg") {
    // Without afplay these two extensions fall through to ffplay.
    if (auto afplay = core::lookPath("afplay")) return core::ProcessOptions{.argv = {*afplay, path}};
  }
  // -autoexit ends ffplay when the file has played; without it a caller waiting for the process
  // would keep waiting.
  if (auto ffplay = core::lookPath("ffplay"))
    return core::ProcessOptions{.argv = {*ffplay, "-nodisp", "-autoexit", "-loglevel", "error", path}};
  return core::fail("no audio player found (afplay or ffplay)");
}

}  // namespace audio
