// Enumeration of PulseAudio sources with the server's default marked.
#include <pulse/pulseaudio.h>

#include "audio/pulse/pulse_facility.hpp"
#include "audio/pulse/pulse_loop.hpp"

namespace audio::pulse {

namespace {

// Lives on the stack of devices() and is filled by callbacks on the loop thread, which hold the
// loop lock while they run.
struct DeviceQuery {
  PulseLoop* pl;
  std::string defaultSource;
  std::vector<CaptureDevice> devices;
  bool listed = false;
};

void onServerInfo(pa_context*, const pa_server_info* i, void* userdata) {
  auto* q = static_cast<DeviceQuery*>(userdata);
  if (i && i->default_source_name) q->defaultSource = i->default_source_name;
  q->pl->signal();
}

// Runs with eol 0 for a source, then once more with a positive eol at the end of the list or a
// negative one on error.
void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* q = static_cast<DeviceQuery*>(userdata);
  if (eol == 0 && i) {
    std::string name = i->name ? i->name : "";
    q->devices.push_back({name, i->description ? i->description : name, name == q->defaultSource,
                          i->monitor_of_sink != PA_INVALID_INDEX || name.ends_with(".monitor")});
  }
  if (eol > 0) q->listed = true;
  if (eol != 0) q->pl->signal();
}

}  // namespace

core::Result<std::vector<CaptureDevice>> PulseFacility::devices(const core::Context& ctx) {
  auto pl = TRY(PulseLoop::connect(ctx));
  DeviceQuery q{pl.get(), {}, {}, false};
  // Declared after pl, so it is released first: the destructor of pl joins a thread that needs
  // this lock.
  PulseLoop::Lock lock(*pl);
  TRY(pl->runLocked(ctx, pa_context_get_server_info(pl->context(), onServerInfo, &q), "query pulseaudio server"));
  // Must follow the server query, because each source is compared with defaultSource as it
  // arrives.
  TRY(pl->runLocked(ctx, pa_context_get_source_info_list(pl->context(), onSourceInfo, &q), "list pulseaudio sources"));
  // runLocked also succeeds when the server answered with an error, so only listed proves the list
  // is complete.
  if (!q.listed) return core::fail(pl->lastError("list pulseaudio sources"));
  return std::move(q.devices);
}

}  // namespace audio::pulse
