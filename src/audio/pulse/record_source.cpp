// A PulseAudio record stream as a capture source: the main loop's read callback
// queues buffers that next() hands out; failures end the queue with their error.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "audio/pulse/pulse_facility.hpp"
#include "audio/pulse/pulse_loop.hpp"
#include "core/strings.hpp"

namespace audio::pulse {

namespace {

// Buffers not taken within this much audio are dropped oldest first, so a stalled
// consumer cannot grow memory without limit.
constexpr pa_usec_t kMaxQueuedUsec = 10 * PA_USEC_PER_SEC;
// Fragment size asked of the server: small enough for the 100 ms mixer, large
// enough to keep wake-ups cheap.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

class PulseRecordSource final : public CaptureSource {
 public:
  // followDefault: the stream may be moved when its device goes away (a default
  // alias); a device chosen by name fails instead, so the session can say so and retry.
  PulseRecordSource(std::unique_ptr<PulseLoop> pl, std::string device, pa_sample_spec spec,
                    std::chrono::milliseconds noAudioTimeout, bool followDefault)
      : pl_(std::move(pl)),
        device_(std::move(device)),
        spec_(spec),
        noAudioTimeout_(noAudioTimeout),
        followDefault_(followDefault) {}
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
    pa_context_set_state_callback(pl_->context(), onContextState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    auto flags = followDefault_ ? PA_STREAM_ADJUST_LATENCY
                                : static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0)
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
    return {};
  }

  core::Result<std::optional<std::vector<uint8_t>>> next(const core::Context& ctx) override {
    std::unique_lock lock(mu_);
    ctx.wait(lock, cv_, [&] { return !buffers_.empty() || ended_; });
    if (!buffers_.empty()) {
      auto buf = std::move(buffers_.front());
      queuedBytes_ -= buf.size();
      buffers_.pop_front();
      return std::optional(std::move(buf));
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
      if (watchdog_) pa_threaded_mainloop_get_api(pl_->loop())->time_free(watchdog_);
      watchdog_ = nullptr;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    pl_.reset();
  }

 private:
  void end(std::optional<core::Error> why) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(why);
    cv_.notify_all();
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
    buffers_.emplace_back(data, data + n);
    queuedBytes_ += n;
    size_t limit = pa_usec_to_bytes(kMaxQueuedUsec, &spec_);
    while (queuedBytes_ > limit && buffers_.size() > 1) {
      queuedBytes_ -= buffers_.front().size();
      buffers_.pop_front();
    }
    cv_.notify_all();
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
  std::string device_;
  pa_sample_spec spec_;
  std::chrono::milliseconds noAudioTimeout_;
  bool followDefault_;
  pa_stream* stream_ = nullptr;
  pa_time_event* watchdog_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<uint8_t>> buffers_;
  size_t queuedBytes_ = 0;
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
  return std::unique_ptr<CaptureSource>(
      std::make_unique<PulseRecordSource>(std::move(pl), info.name, spec, opts_.noAudioTimeout, id.empty()));
}

core::Result<std::unique_ptr<CaptureSource>> PulseFacility::openMicrophone(const core::Context& ctx,
                                                                         std::string_view id) {
  auto pl = TRY(PulseLoop::connect(ctx));
  auto info = TRY(querySource(*pl, ctx, id.empty() ? "@DEFAULT_SOURCE@" : id));
  pa_sample_spec spec{PA_SAMPLE_S16LE, info.spec.rate, 1};
  return std::unique_ptr<CaptureSource>(
      std::make_unique<PulseRecordSource>(std::move(pl), info.name, spec, std::chrono::milliseconds(0), id.empty()));
}

}  // namespace audio::pulse
