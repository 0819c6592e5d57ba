// On Linux the capture facility is PulseAudio (or PipeWire's pulse server).
#include "audio/capturer.hpp"
#include "audio/pulse/pulse_facility.hpp"

namespace audio {

CaptureFacility& defaultCaptureFacility() {
  static pulse::PulseFacility facility;
  return facility;
}

}  // namespace audio
