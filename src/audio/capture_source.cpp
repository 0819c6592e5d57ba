// Device lookup shared by every capture facility.
#include "audio/capture_source.hpp"

#include "core/strings.hpp"

namespace audio {

const core::Error& ErrDeviceNotFound() {
  static const core::Error err = core::Error::sentinel("device not found");
  return err;
}

const CaptureDevice* findCaptureDevice(const std::vector<CaptureDevice>& devices, std::string_view setting) {
  // Each rule scans the whole list before the next one, so a later exact id beats an earlier
  // partial name.
  for (auto& d : devices)
    if (d.id == setting) return &d;
  for (auto& d : devices)
    if (core::equalFold(d.name, setting)) return &d;
  auto needle = core::toLower(setting);
  // An empty setting that matched no id or name picks the first device here.
  for (auto& d : devices)
    if (core::toLower(d.name).find(needle) != std::string::npos) return &d;
  return nullptr;
}

}  // namespace audio
