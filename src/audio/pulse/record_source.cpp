// A PulseAudio record stream as a capture source: the main loop's read callback
// queues buffers that next() hands out; failures end the queue with their error.
// A source opened for a default device follows it: when the server's default
// output (or input) changes, the stream is moved to the new device.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "audio/capture_backlog.hpp"
#include "audio/pulse/pulse_facility.hpp"
#include "audio/pulse/pulse_loop.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"

namespace audio::pulse {

namespace {

// Fragment size asked of the server: small enough for the 100 ms mixer, large
// enough to keep wake-ups cheap.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// A monitor source delivers a packet per render of its sink, often every few
// milliseconds whatever the fragment size. Waking the main loop and then the
// reader for each one cost more CPU than converting and mixing the audio, so
// the loop gathers packets for this long and the reader is woken once this
// much audio is queued.
constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr pa_usec_t kDeliveryUsec = kGatherTime.count() * PA_USEC_PER_MSEC;

constexpr const char* kDefaultInputIsOutput = "the default input is the output's monitor, not a microphone";

// Whether `source` is the monitor of the server's default output.
bool isDefaultOutputMonitor(const pa_server_info& i, std::string_view source) {
  return i.default_sink_name && source == std::string(i.default_sink_name) + ".monitor";
}

// Which default device a source keeps to; a source opened by name stays on it.
enum class Follow { None, DefaultOutputMonitor, DefaultInput };

class PulseRecordSource final : public CaptureSource {
 public:
  PulseRecordSource(std::unique_ptr<PulseLoop> pl, std::string device, pa_sample_spec spec, Follow follow,
                    std::chrono::milliseconds noAudioTimeout)
      : pl_(std::move(pl)),
        device_(std::move(device)),
        spec_(spec),
        follow_(follow),
        noAudioTimeout_(noAudioTimeout),
        deliveryBytes_(pa_usec_to_bytes(kDeliveryUsec, &spec_)),
        backlog_(device_, pa_bytes_per_second(&spec_)) {}
  ~PulseRecordSource() override { close(); }

  SourceFormat format() const override {
    bool isFloat = spec_.format == PA_SAMPLE_FLOAT32LE;
    return {static_cast<int>(spec_.rate), spec_.channels, isFloat ? 32 : 16, isFloat};
  }

  core::Status start(const core::Context& ctx) override {
    PulseLoop::Lock lock(*pl_);
    stream_ = pa_stream_new(pl_->context(), "Velmora Live capture", &spec_, nullptr);
    if (!stream_) return core::fail(pl_->lastError("create pulseaudio stream"));
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_stream_set_moved_callback(stream_, onMoved, this);
    pa_context_set_state_callback(pl_->context(), onContextState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    // The server itself moves streams off a default input that stops being the
    // default; a source chosen by name must not be moved at all.
    int flags = PA_STREAM_ADJUST_LATENCY | (follow_ == Follow::None ? PA_STREAM_DONT_MOVE : 0);
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
      return core::fail(pl_->lastError(fmt::format("record from {}", core::quote(device_))));
    auto st = pl_->waitLocked(ctx, [&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!st) return core::fail(core::wrap(fmt::format("record from {}", core::quote(device_)), st.error()));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return core::fail(pl_->lastError(fmt::format("record from {}", core::quote(device_))));
    if (noAudioTimeout_.count() > 0) {
      watchdog_ = pa_context_rttime_new(pl_->context(),
                                        pa_rtclock_now() + static_cast<pa_usec_t>(noAudioTimeout_.count()) * 1000,
                                        onNoAudioDeadline, this);
    }
    pl_->setWakeGap(kGatherTime);
    if (follow_ != Follow::None) {
      pa_context_set_subscribe_callback(pl_->context(), onServerEvent, this);
      dropOperation(pa_context_subscribe(pl_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
      followDefault();  // the default may have changed since the device was looked up
    }
    return {};
  }

  core::Result<std::optional<std::vector<uint8_t>>> next(const core::Context& ctx) override {
    std::unique_lock lock(mu_);
    ctx.wait(lock, cv_, [&] { return backlog_.queuedBytes() >= deliveryBytes_ || ended_; });
    if (auto buf = backlog_.take()) {
      while (auto more = backlog_.take()) buf->insert(buf->end(), more->begin(), more->end());
      return std::optional(std::move(*buf));
    }
    if (ended_) return std::optional<std::vector<uint8_t>>();
    return core::fail(ctx.err().value_or(core::ErrCanceled()));
  }

  std::optional<core::Error> error() const override {
    std::lock_guard lock(mu_);
    return err_;
  }

  void close() override {
    end(std::nullopt);
    if (!pl_) return;
    {
      PulseLoop::Lock lock(*pl_);
      pa_context_set_state_callback(pl_->context(), nullptr, nullptr);
      pa_context_set_subscribe_callback(pl_->context(), nullptr, nullptr);
      if (watchdog_) pl_->api()->time_free(watchdog_);
      watchdog_ = nullptr;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    pl_.reset();
    std::lock_guard lock(mu_);
    backlog_.finish();
  }

 private:
  void end(std::optional<core::Error> why) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(why);
    cv_.notify_all();
  }

  static void dropOperation(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  // Server changes include a new default sink or source; see whether ours moved.
  static void onServerEvent(pa_context*, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    static_cast<PulseRecordSource*>(userdata)->followDefault();
  }

  // Main-loop thread (or start, with the loop locked): asks the server for its defaults.
  void followDefault() {
    if (!stream_) return;
    dropOperation(pa_context_get_server_info(pl_->context(), onServerInfo, this));
  }

  static void onServerInfo(pa_context* c, const pa_server_info* i, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    if (!self->stream_ || !i) return;
    if (self->follow_ == Follow::DefaultInput) {
      if (!i->default_source_name) return;
      // With no microphone left the server may fall back to the output's monitor:
      // that is the call audio, not the researcher, so the microphone counts as gone.
      if (isDefaultOutputMonitor(*i, i->default_source_name))
        return self->end(core::Error(kDefaultInputIsOutput));
      self->moveTo(i->default_source_name);
    } else if (i->default_sink_name) {
      dropOperation(pa_context_get_sink_info_by_name(c, i->default_sink_name, onDefaultSinkInfo, self));
    }
  }

  static void onDefaultSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    if (eol == 0 && i && i->monitor_source_name && self->stream_) self->moveTo(i->monitor_source_name);
  }

  void moveTo(const std::string& target) {
    if (target.empty() || target == device_ || target == moving_) return;
    moving_ = target;
    dropOperation(pa_context_move_source_output_by_name(pl_->context(), pa_stream_get_index(stream_), target.c_str(),
                                                        onMoveDone, this));
  }

  // A stream that cannot follow ends with an error, so the capture restarts and
  // opens the new default afresh.
  static void onMoveDone(pa_context*, int success, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    if (!self->stream_) return;
    std::string target = std::exchange(self->moving_, std::string());
    if (success) return;
    auto err = self->pl_->lastError(fmt::format("follow the default device to {}", core::quote(target)));
    logging::Component("audio").warn("capture cannot follow the default device",
                                     {{"device", self->device_}, {"err", err}});
    self->end(std::move(err));
  }

  static void onMoved(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    const char* now = pa_stream_get_device_name(s);
    if (!now) return;
    logging::Component("audio").info("capture moved to the default device",
                                     {{"from", self->device_}, {"to", now}});
    self->device_ = now;
    // The server moves streams off a device that goes; see whether it moved us onto the call audio.
    if (self->follow_ == Follow::DefaultInput) self->followDefault();
  }

  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole (data == nullptr) carries no samples; it is dropped like the rest.
      if (data) self->push(static_cast<const uint8_t*>(data), n);
      pa_stream_drop(s);
    }
  }

  void push(const uint8_t* data, size_t n) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    gotAudio_ = true;
    // The reader drains everything when it wakes, so it only waits below the
    // threshold: crossing it is the one moment worth a wake-up.
    bool below = backlog_.queuedBytes() < deliveryBytes_;
    backlog_.push(std::vector<uint8_t>(data, data + n));
    if (below && backlog_.queuedBytes() >= deliveryBytes_) cv_.notify_all();
  }

  static void onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
      self->end(self->pl_->lastError(fmt::format("record from {}", core::quote(self->device_))));
    self->pl_->signal();
  }

  static void onContextState(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) self->end(self->pl_->lastError("pulseaudio connection lost"));
    self->pl_->signal();
  }

  static void onNoAudioDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseRecordSource*>(userdata);
    bool silent;
    {
      std::lock_guard lock(self->mu_);
      silent = !self->gotAudio_;
    }
    if (silent)
      self->end(core::Error(fmt::format(
          "no system audio received within {} ms from {}; check that the PulseAudio server can record the output",
          self->noAudioTimeout_.count(), core::quote(self->device_))));
  }

  std::unique_ptr<PulseLoop> pl_;
  // The loop lock guards these: every callback runs on the main-loop thread.
  std::string device_;
  pa_sample_spec spec_;
  Follow follow_;
  std::string moving_;  // target of a move in flight
  std::chrono::milliseconds noAudioTimeout_;
  const std::size_t deliveryBytes_;
  pa_stream* stream_ = nullptr;
  pa_time_event* watchdog_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  CaptureBacklog backlog_;
  bool ended_ = false;
  bool gotAudio_ = false;
  std::optional<core::Error> err_;
};

}  // namespace

// System audio keeps the device's rate and channels as 32-bit floats; the
// capturer down-mixes and converts the rate itself.
core::Result<std::unique_ptr<CaptureSource>> PulseFacility::openSystem(const core::Context& ctx, std::string_view id) {
  auto pl = TRY(PulseLoop::connect(ctx));
  auto info = TRY(querySource(*pl, ctx, id.empty() ? "@DEFAULT_MONITOR@" : id));
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, info.spec.rate, info.spec.channels};
  return std::unique_ptr<CaptureSource>(std::make_unique<PulseRecordSource>(
      std::move(pl), info.name, spec, id.empty() ? Follow::DefaultOutputMonitor : Follow::None, opts_.noAudioTimeout));
}

core::Result<std::unique_ptr<CaptureSource>> PulseFacility::openMicrophone(const core::Context& ctx,
                                                                         std::string_view id) {
  auto pl = TRY(PulseLoop::connect(ctx));
  auto info = TRY(querySource(*pl, ctx, id.empty() ? "@DEFAULT_SOURCE@" : id));
  if (id.empty() && info.isMonitor && TRY(querySource(*pl, ctx, "@DEFAULT_MONITOR@")).name == info.name)
    return core::fail(core::wrap("default microphone", core::Error(kDefaultInputIsOutput)));
  pa_sample_spec spec{PA_SAMPLE_S16LE, info.spec.rate, 1};
  return std::unique_ptr<CaptureSource>(std::make_unique<PulseRecordSource>(
      std::move(pl), info.name, spec, id.empty() ? Follow::DefaultInput : Follow::None, std::chrono::milliseconds(0)));
}

}  // namespace audio::pulse
