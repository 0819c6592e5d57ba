// The capture facility over PulseAudio: system audio is the default output's
// monitor (or a named source), microphones are PulseAudio sources.
#pragma once

#include <chrono>

#include "audio/capture_source.hpp"

namespace audio::pulse {

struct FacilityOptions {
  // System audio that delivers nothing for this long after starting is reported as failed.
  std::chrono::milliseconds noAudioTimeout{5000};
};

class PulseFacility final : public CaptureFacility {
 public:
  explicit PulseFacility(FacilityOptions opts = {}) : opts_(opts) {}
  core::Result<std::unique_ptr<CaptureSource>> openSystem(const core::Context& ctx, std::string_view id) override;
  core::Result<std::unique_ptr<CaptureSource>> openMicrophone(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<CaptureDevice>> devices(const core::Context& ctx) override;

 private:
  FacilityOptions opts_;
};

}  // namespace audio::pulse
