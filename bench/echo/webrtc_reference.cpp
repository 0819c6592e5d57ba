/*
 * Feeds both streams through WebRTC's audio processing in lockstep, one short frame of each at a
 * time, and times only that loop, so building the processor is not in the CPU figure. The system
 * stream must be at least as long as the microphone's.
 */
#include "webrtc_reference.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace echobench {

namespace {
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

testsupport::Samples webrtcCancel(const testsupport::Samples& mic, const testsupport::Samples& system, double& cpu) {
  // 10 ms at 16 kHz, the frame length this interface works in.
  constexpr std::size_t kStep = 160;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->Enable(true);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  webrtc::AudioFrame far, near;
  for (auto* f : {&far, &near}) {
    f->sample_rate_hz_ = 16000;
    f->num_channels_ = 1;
    f->samples_per_channel_ = kStep;
  }
  // Samples after the last whole frame stay zero.
  testsupport::Samples out(mic.size(), 0);
  double started = cpuNow();
  for (std::size_t at = 0; at + kStep <= mic.size(); at += kStep) {
    std::memcpy(far.data_, system.data() + at, kStep * 2);
    std::memcpy(near.data_, mic.data() + at, kStep * 2);
    // The far end goes in first, so the canceller has the reference before the microphone frame
    // that is to be cleaned.
    apm->ProcessReverseStream(&far);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(&near);
    std::memcpy(out.data() + at, near.data_, kStep * 2);
  }
  cpu = cpuNow() - started;
  return out;
}

}  // namespace echobench
