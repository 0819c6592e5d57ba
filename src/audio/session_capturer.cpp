// The capturer of a session and the factories that open sources for setting names.
#include "audio/capturer.hpp"
#include "core/strings.hpp"

namespace audio {

namespace {

// Trimming comes first, so a blank name or " @DEFAULT_MONITOR@ " counts as the default. The
// comparison is case-sensitive and covers the whole name.
bool isDefaultSystemName(std::string_view name) {
  auto n = core::trimView(name);
  return n.empty() || n == "@DEFAULT_SYSTEM@" || n == "@DEFAULT_MONITOR@" || n == "@DEFAULT_LOOPBACK@";
}

bool isDefaultMicName(std::string_view name) {
  auto n = core::trimView(name);
  return n.empty() || n == "@DEFAULT_MIC@" || n == "@DEFAULT_SOURCE@";
}

// The input as the session runs it: reopened after its device goes, when asked.
// `absent` follows what is told, so a mix need not wait for an input that is gone.
std::unique_ptr<Capturer> sessionInput(std::unique_ptr<streamCapturer> input, const SessionCapturerOptions& opts,
                                       std::shared_ptr<std::atomic<bool>> absent = nullptr) {
  // Without a condition callback the bare input is returned: the end of its Run is final, and
  // `absent` is not touched again.
  if (!opts.onInputCondition) return input;
  auto reopening = std::make_unique<ReopeningInput>();
  reopening->label = input->label;
  // The label is copied here because `input` is moved away further down. The flag is set before
  // the callback runs, so a listener that looks at the mix finds it up to date.
  reopening->onCondition = [cb = opts.onInputCondition, label = input->label, absent](InputCondition c) {
    if (absent) *absent = c != InputCondition::Delivering;
    cb(label, c);
  };
  reopening->stallAfter = opts.stallAfter;
  reopening->input = std::move(input);
  return reopening;
}

}  // namespace

// The facility is held by reference and must outlive the returned factory; the name is the
// factory's own copy.
SourceFactory systemSourceFactory(CaptureFacility& facility, std::string name) {
  return [&facility, name = std::move(name)](const core::Context& ctx) {
    // A named source (a monitor picked in settings) is captured as it is.
    return facility.openSystem(ctx, isDefaultSystemName(name) ? std::string_view{} : std::string_view{name});
  };
}

SourceFactory micSourceFactory(CaptureFacility& facility, std::string name) {
  return [&facility, name = std::move(name)](const core::Context& ctx) -> core::Result<std::unique_ptr<CaptureSource>> {
    if (isDefaultMicName(name)) return facility.openMicrophone(ctx, {});
    // The devices are listed on every call, not once when the factory is made, so a reopened input
    // finds a microphone that was plugged back in. A named one that is absent fails with
    // ErrDeviceNotFound instead of falling back to the default.
    auto devices = TRY(facility.devices(ctx));
    const CaptureDevice* dev = findCaptureDevice(devices, name);
    if (!dev) return core::fail(core::wrap(fmt::format("capture device {}", core::quote(name)), ErrDeviceNotFound()));
    return facility.openMicrophone(ctx, dev->id);
  };
}

std::unique_ptr<Capturer> NewSessionCapturer(SessionCapturerOptions opts, CaptureFacility& facility) {
  auto system = std::make_unique<streamCapturer>();
  system->label = "system";
  system->build = systemSourceFactory(facility, opts.systemSource);
  system->sampleRate = opts.sampleRate;
  // This test does not trim: "" means a session without a microphone, while " " or
  // "@DEFAULT_SOURCE@" passes on and opens the default one. Without a microphone its level is
  // reported as 0.
  if (opts.micSource.empty()) {
    if (opts.onLevels) system->onLevel = [cb = opts.onLevels](double level) { cb(level, 0); };
    return sessionInput(std::move(system), opts);
  }
  auto mic = std::make_unique<streamCapturer>();
  mic->label = "microphone";
  mic->build = micSourceFactory(facility, opts.micSource);
  mic->sampleRate = opts.sampleRate;

  auto combined = std::make_unique<CombinedCapturer>();
  // Both flags start false, so an input counts as present until its condition callback says
  // otherwise. Each is shared by that callback and the combined capturer.
  auto systemAbsent = std::make_shared<std::atomic<bool>>(false), micAbsent = std::make_shared<std::atomic<bool>>(false);
  combined->System = sessionInput(std::move(system), opts, systemAbsent);
  combined->Mic = sessionInput(std::move(mic), opts, micAbsent);
  combined->SystemAbsent = systemAbsent;
  combined->MicAbsent = micAbsent;
  combined->MicMuted = opts.micMuted;
  // Zero and negative gains become 4; a gain such as 0.5 is kept and lowers the level.
  combined->MicGain = opts.micGain > 0 ? opts.micGain : 4;
  combined->OnLevels = std::move(opts.onLevels);
  combined->ReduceEcho = opts.reduceEcho;
  combined->OnEchoHeard = std::move(opts.onEchoHeard);
  return combined;
}

std::unique_ptr<Capturer> NewSessionCapturer(SessionCapturerOptions opts) {
  return NewSessionCapturer(std::move(opts), defaultCaptureFacility());
}

}  // namespace audio
