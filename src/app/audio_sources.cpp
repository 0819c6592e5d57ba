// The audio sources offered on the settings screen.
#include "app/app.hpp"
#include "audio/capturer.hpp"

namespace app {

namespace {
// Enumeration asks the sound server once; a server that hangs must not hang the screen.
constexpr auto kListSourcesTimeout = std::chrono::seconds(5);
}  // namespace

Result<std::vector<audio::SourceOption>> App::ListAudioSources() {
  auto [opCtx, cancel] = core::withTimeout(ctx(), kListSourcesTimeout);
  return audio::ListAudioSources(opCtx, audio::defaultCaptureFacility());
}

}  // namespace app
