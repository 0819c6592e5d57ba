// The source list: two fixed default entries followed by the facility's devices.
#include "audio/sources.hpp"

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"

namespace audio {

void to_json(core::Json& j, const SourceOption& o) {
  j = core::Json{{"name", o.name}, {"description", o.description}, {"isMonitor", o.isMonitor}};
}

std::vector<SourceOption> ListAudioSources(const core::Context& ctx, CaptureFacility& facility) {
  // Both names are aliases that the session's source factories take as the default device, so they
  // work without any enumeration.
  std::vector<SourceOption> out{{"@DEFAULT_SYSTEM@", "System audio (default output)", true},
                                {"@DEFAULT_SOURCE@", "Default microphone", false}};
  auto devices = facility.devices(ctx);
  if (!devices) {
    logging::Component("audio").warn("list audio devices failed", {{"err", devices.error()}});
    return out;
  }
  // The device id becomes the stored name, and its ending decides the kind: "x.monitor" is listed
  // as system audio, "x" as a microphone.
  for (auto& d : *devices) out.push_back({d.id, d.name, d.id.ends_with(".monitor")});
  return out;
}

}  // namespace audio
