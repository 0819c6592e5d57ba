// The selectable audio sources shown on the settings screen.
#pragma once

#include <string>
#include <vector>

#include "audio/capture_source.hpp"
#include "core/json_fwd.hpp"

namespace audio {

struct SourceOption {
  std::string name;  // the value stored in settings
  std::string description;
  bool isMonitor = false;  // a system-audio source
};
void to_json(core::Json& j, const SourceOption& o);

// The default system output, the default microphone, then every capture device;
// only the two fixed entries when enumeration fails.
std::vector<SourceOption> ListAudioSources(const core::Context& ctx, CaptureFacility& facility);

}  // namespace audio
