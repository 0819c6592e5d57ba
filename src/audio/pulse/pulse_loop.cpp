// Connection set-up and the waits that tie PulseAudio's callbacks to our contexts.
#include "audio/pulse/pulse_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "audio/capture_source.hpp"
#include "core/strings.hpp"

namespace audio::pulse {

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(5);

void onContextState(pa_context*, void* userdata) { static_cast<PulseLoop*>(userdata)->signal(); }
}  // namespace

// The poll function, context and state callback are set up before the thread starts, so they need
// no lock. On a failed step the destructor of pl releases what exists so far, and the lock taken
// further down is let go before that destructor joins the thread.
core::Result<std::unique_ptr<PulseLoop>> PulseLoop::connect(const core::Context& parent) {
  std::unique_ptr<PulseLoop> pl(new PulseLoop());
  pl->loop_ = pa_mainloop_new();
  if (!pl->loop_) return core::fail("pulseaudio: cannot create main loop");
  pa_mainloop_set_poll_func(pl->loop_, &PulseLoop::poll, pl.get());
  pl->context_ = pa_context_new(pl->api(), "Velmora Live");
  if (!pl->context_) return core::fail("pulseaudio: cannot create context");
  pa_context_set_state_callback(pl->context_, onContextState, pl.get());
  if (pa_context_connect(pl->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return core::fail(pl->lastError("connect to pulseaudio"));
  pl->thread_ = std::thread([p = pl.get()] { p->run(); });

  auto [ctx, cancel] = core::withTimeout(parent, kConnectTimeout);
  Lock lock(*pl);
  auto st = pl->waitLocked(ctx, [&] { return pa_context_get_state(pl->context_) == PA_CONTEXT_READY; });
  if (!st) return core::fail(core::wrap("connect to pulseaudio", st.error()));
  return pl;
}

PulseLoop::~PulseLoop() {
  if (thread_.joinable()) {
    // Set before gapMu_ is taken and released: the loop thread then either sees quit_ in its check
    // or is already waiting and gets the notification. Otherwise the notification could fall
    // between check and sleep, and the join would last the whole gap.
    quit_ = true;
    {
      std::lock_guard gap(gapMu_);
    }
    gapCv_.notify_all();
    // Ends a poll on the server's socket, which gapCv_ cannot reach.
    pa_mainloop_wakeup(loop_);
    // The caller must not hold the loop lock here, as the thread needs it to finish. Callbacks run
    // on that thread, so the context is released only after the join.
    thread_.join();
  }
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

// The loop thread holds the lock except while it waits for the server (poll).
void PulseLoop::run() {
  std::lock_guard lock(mu_);
  while (!quit_)
    if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
}

// Called by pa_mainloop_iterate with the lock held once by run(), so a single unlock lets other
// threads in.
int PulseLoop::poll(struct pollfd* fds, unsigned long count, int timeoutMs, void* userdata) {
  auto* self = static_cast<PulseLoop*>(userdata);
  // Copied before the unlock, since setWakeGap may change it from another thread.
  auto gap = self->wakeGap_;
  self->mu_.unlock();
  // Work already waiting (the rest of a burst of packets) is taken at once; only
  // a wait for new work keeps the gap since the last wake-up.
  int ready = ::poll(fds, count, 0);
  if (ready == 0 && timeoutMs != 0) {
    using namespace std::chrono;
    auto now = steady_clock::now();
    auto until = self->lastWake_ + gap;
    // The gap may not outlast libpulse's own timeout. With a gap of 50 ms, a last wake-up 10 ms
    // ago and a timeout of 100 ms, this sleeps 40 ms and polls for the remaining 60; with a
    // timeout of 30 ms it sleeps 30 and polls without waiting.
    if (timeoutMs > 0) until = std::min(until, now + milliseconds(timeoutMs));
    if (until > now) {
      std::unique_lock lock(self->gapMu_);
      self->gapCv_.wait_until(lock, until, [&] { return self->quit_.load(); });
    }
    if (timeoutMs > 0)
      timeoutMs = static_cast<int>(std::max<int64_t>(
          0, timeoutMs - duration_cast<milliseconds>(steady_clock::now() - now).count()));
    ready = ::poll(fds, count, timeoutMs);
    self->lastWake_ = steady_clock::now();
  }
  int pollErrno = errno;  // the main loop reads it after a failed poll
  self->mu_.lock();
  errno = pollErrno;
  return ready;
}

// Needs context_ to be set, which is why connect uses plain messages until the context exists.
core::Error PulseLoop::lastError(std::string_view what) const {
  return core::Error(fmt::format("{}: {}", what, pa_strerror(pa_context_errno(context_))));
}

core::Status PulseLoop::waitLocked(const core::Context& ctx, const std::function<bool()>& done) {
  // Cancellation wakes the wait through the same condition. The callback takes
  // the lock, so it is unregistered only after the lock has been let go.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(ctx.token(), std::function<void()>([this] {
                 std::lock_guard lock(mu_);
                 cv_.notify_all();
               }));
  core::Status result;
  for (;;) {
    // Tested before the connection and the context, so a result that is already there counts even
    // if ctx has ended.
    if (done()) break;
    auto state = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      result = core::fail(lastError("pulseaudio connection"));
      break;
    }
    if (ctx.done()) {
      result = ctx.check();
      break;
    }
    // Releases one level of the recursive mutex, so the caller must hold it exactly once or the
    // loop thread could not run the callbacks waited for.
    cv_.wait(mu_);
  }
  mu_.unlock();
  wake.reset();
  mu_.lock();
  return result;
}

// Takes over op and releases it on both outcomes. Success means only that the operation is no
// longer running; whether it delivered anything is for the caller to check.
core::Status PulseLoop::runLocked(const core::Context& ctx, pa_operation* op, std::string_view what) {
  if (!op) return core::fail(lastError(what));
  auto st = waitLocked(ctx, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // After a failed wait this keeps the callback from writing into a query on the caller's stack
  // that is about to go.
  pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!st) return core::fail(core::wrap(what, st.error()));
  return {};
}

namespace {
struct SourceQuery {
  PulseLoop* pl;
  std::optional<SourceInfo> info;
};

void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol == 0 && i) {
    // Copies the strings, because libpulse's structure is valid only during the callback.
    q->info = SourceInfo{i->name ? i->name : "", i->description ? i->description : "", i->sample_spec,
                         i->monitor_of_sink != PA_INVALID_INDEX};
  }
  if (eol != 0) q->pl->signal();
}
}  // namespace

core::Result<SourceInfo> querySource(PulseLoop& pl, const core::Context& ctx, std::string_view name) {
  SourceQuery q{&pl, std::nullopt};
  // The view need not end in a null character, which libpulse expects.
  std::string n(name);
  PulseLoop::Lock lock(pl);
  TRY(pl.runLocked(ctx, pa_context_get_source_info_by_name(pl.context(), n.c_str(), onSourceInfo, &q),
                   "query pulseaudio source"));
  if (q.info) return *q.info;
  // Only the server's "no such entity" becomes ErrDeviceNotFound; other errors keep their own
  // text.
  if (pa_context_errno(pl.context()) != PA_ERR_NOENTITY) return core::fail(pl.lastError("query pulseaudio source"));
  return core::fail(core::wrap(fmt::format("capture device {}", core::quote(name)), ErrDeviceNotFound()));
}

}  // namespace audio::pulse
