// System audio plus microphone: two input tasks feed one mixer that emits a mixed
// chunk on every 100 ms tick, with silence for an input that has nothing pending.
#include <deque>
#include <mutex>
#include <thread>

#include "audio/capturer.hpp"
#include "audio/echo_canceller.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"

namespace audio {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
// How long the receiver may take to accept the audio still pending at a stop.
constexpr auto kFlushWait = std::chrono::seconds(2);
constexpr std::size_t kInputQueueChunks = 8;
constexpr auto kMicUnavailable = "microphone unavailable; continuing with system audio only";

// Everything the mixer waits on, under one lock: the inputs' chunks and
// end-of-stream marks, the errors they post, and the ticker's pending tick.
struct MixerInbox {
  struct Input {
    std::deque<Chunk> chunks;
    bool closed = false;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  Input system, mic;
  std::deque<core::Error> errors;  // each input posts at most one
  bool tick = false;
};

class InboxSink final : public ChunkSink {
 public:
  InboxSink(MixerInbox& box, MixerInbox::Input& in) : box_(box), in_(in) {}
  core::Status push(const core::Context& ctx, Chunk chunk) override {
    std::unique_lock lock(box_.mu);
    if (!ctx.wait(lock, box_.cv, [&] { return in_.chunks.size() < kInputQueueChunks; })) return ctx.check();
    in_.chunks.push_back(std::move(chunk));
    box_.cv.notify_all();
    return {};
  }

 private:
  MixerInbox& box_;
  MixerInbox::Input& in_;
};

void post(MixerInbox& box, core::Error err) {
  std::lock_guard lock(box.mu);
  box.errors.push_back(std::move(err));
  box.cv.notify_all();
}

// Runs one input into its part of the inbox, posts why it ended, then marks it closed.
void runInput(const core::Context& ctx, Capturer* input, std::string_view label, MixerInbox& box,
              MixerInbox::Input& in) {
  if (!input) {
    if (!ctx.done()) post(box, core::Error(fmt::format("{} capture: capturer not configured", label)));
  } else {
    InboxSink sink(box, in);
    auto st = core::callGuarded("", [&] { return input->Run(ctx, sink); });
    if (!st && !ctx.done()) {
      logging::Component("audio").error("capture source failed", {{"label", label}, {"err", st.error()}});
      post(box, core::wrap(fmt::format("{} capture", label), st.error()));
    } else if (st && !ctx.done()) {
      post(box, core::Error(fmt::format("{} capture stopped unexpectedly", label)));
    }
  }
  std::lock_guard lock(box.mu);
  in.closed = true;
  box.cv.notify_all();
}

// Posts a tick every 100 ms of `clock`. A tick waits until the mixer has taken the
// previous one; ticks missed meanwhile are skipped, so at most one is ever pending.
void runTicker(const core::Context& ctx, core::Clock& clock, MixerInbox& box) {
  auto next = clock.now() + kTick;
  for (;;) {
    {
      std::unique_lock lock(box.mu);
      if (!ctx.wait(lock, box.cv, [&] { return !box.tick; })) return;
    }
    auto now = clock.now();
    if (now > next) next += kTick * ((now - next) / kTick + 1);
    else if (next - now > kTick) next = now + kTick;  // the wall clock was set back
    if (!clock.sleep(ctx, next - now)) return;
    std::lock_guard lock(box.mu);
    box.tick = true;
    box.cv.notify_all();
    next += kTick;
  }
}

// The first kChunkBytes pending bytes (removed), or silence while fewer are pending.
// The last frame of a run takes what is left, padded with silence.
Chunk takeFrame(Chunk& pending, bool last = false) {
  if (pending.size() < kChunkBytes && !last) return Chunk(kChunkBytes, 0);
  auto n = static_cast<std::ptrdiff_t>(std::min(pending.size(), kChunkBytes));
  Chunk frame(pending.begin(), pending.begin() + n);
  frame.resize(kChunkBytes, 0);
  pending.erase(pending.begin(), pending.begin() + n);
  return frame;
}

void applyGain(Chunk& frame, double gain) {
  if (gain == 1) return;
  for (std::size_t i = 0; i < frame.size() / 2; ++i) {
    double v = gain * sampleAt(frame, i);
    v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    putSample(frame, i, static_cast<int16_t>(v));
  }
}

bool isMicError(const core::Error& err) { return err.message().find("microphone") != std::string::npos; }

// The echo canceller between the microphone and the mix. A failure switches it off
// for the rest of the run: the microphone is then mixed as captured, never silenced.
class MicEcho {
 public:
  MicEcho(const std::atomic<bool>* reduce, std::function<void()> onHeard)
      : reduce_(reduce), onHeard_(std::move(onHeard)) {}

  // Reducing, the microphone comes out EchoCanceller::kLatencySamples late.
  bool reducing() const { return !failed_ && reduce_ && reduce_->load(); }

  void apply(Chunk& micFrame, const Chunk& systemFrame, const EchoCanceller::FrameTiming& timing) {
    if (failed_) return;
    auto log = logging::Component("audio");
    try {
      auto out = canceller_.process(micFrame, systemFrame, reduce_ && reduce_->load(), timing);
      if (!out) return fallBack(out.error());
      micFrame = std::move(*out);
    } catch (const std::exception& e) {
      return fallBack(core::Error(e.what()));
    }
    if (!heard_ && canceller_.hearsEcho()) {
      heard_ = true;
      log.info("microphone hears the system audio", {{"delay_ms", canceller_.alignedDelay() / 16.0}});
      if (onHeard_) onHeard_();
    }
  }

 private:
  void fallBack(const core::Error& err) {
    failed_ = true;
    logging::Component("audio").error("echo reduction failed; mixing the microphone as captured", {{"err", err}});
  }

  EchoCanceller canceller_;
  const std::atomic<bool>* reduce_;
  std::function<void()> onHeard_;
  bool failed_ = false, heard_ = false;
};

}  // namespace

core::Status CombinedCapturer::Run(const core::Context& parent, ChunkSink& out) {
  auto log = logging::Component("audio");
  auto [ctx, cancel] = core::withCancel(parent);
  MixerInbox box;
  std::jthread systemTask([&] { runInput(ctx, System.get(), "system audio", box, box.system); });
  std::jthread micTask([&] { runInput(ctx, Mic.get(), "microphone", box, box.mic); });
  std::jthread ticker([&] { runTicker(ctx, *clock, box); });

  const double gain = MicGain > 0 ? MicGain : 1;
  MicEcho echo(ReduceEcho, OnEchoHeard);
  Chunk systemPending, micPending;
  bool systemDone = false, micOff = false, warned = false;
  auto switchMicOff = [&](const std::optional<core::Error>& why) {
    micOff = true;
    if (warned) return;
    warned = true;
    if (why) log.warn(kMicUnavailable, {{"err", *why}});
    else log.warn(kMicUnavailable);
  };

  // The microphone frame as it goes into the mix; true when muted.
  auto prepareMic = [&](Chunk& micFrame, const Chunk& systemFrame, const EchoCanceller::FrameTiming& timing) {
    echo.apply(micFrame, systemFrame, timing);
    bool muted = MicMuted && MicMuted->load();
    if (muted) std::fill(micFrame.begin(), micFrame.end(), 0);
    else applyGain(micFrame, gain);
    return muted;
  };
  std::optional<Chunk> unsent;  // the frame whose hand-off the end of the run cut short
  // Each input's next frame and how it sits in time; the last frames take what is left.
  struct Frames {
    Chunk system, mic;
    EchoCanceller::FrameTiming timing;
  };
  auto takeFrames = [&](bool last) {
    Frames f;
    f.timing.micArrived = last ? !micPending.empty() : micPending.size() >= kChunkBytes;
    f.timing.systemArrived = last ? !systemPending.empty() : systemPending.size() >= kChunkBytes;
    f.system = takeFrame(systemPending, last);
    f.mic = takeFrame(micPending, last);
    f.timing.micBacklog = static_cast<int>(micPending.size() / 2);
    f.timing.systemBacklog = static_cast<int>(systemPending.size() / 2);
    return f;
  };

  auto mixLoop = [&]() -> core::Status {
    for (uint64_t ticks = 0;;) {
      std::unique_lock lock(box.mu);
      // Errors posted while the mixer was busy are taken as they are.
      for (; !box.errors.empty(); box.errors.pop_front()) {
        if (!isMicError(box.errors.front())) return core::fail(box.errors.front());
        switchMicOff(box.errors.front());
      }
      bool woke = ctx.wait(lock, box.cv, [&] {
        return box.tick || !box.errors.empty() || (!systemDone && (!box.system.chunks.empty() || box.system.closed)) ||
               (!micOff && (!box.mic.chunks.empty() || box.mic.closed));
      });
      if (!woke) return {};
      if (!box.errors.empty()) {
        auto err = box.errors.front();
        box.errors.pop_front();
        if (!isMicError(err)) return core::fail(core::wrap("system audio capture failed", err));
        switchMicOff(err);
        continue;
      }
      for (; !systemDone && !box.system.chunks.empty(); box.system.chunks.pop_front())
        systemPending.insert(systemPending.end(), box.system.chunks.front().begin(), box.system.chunks.front().end());
      systemDone = systemDone || box.system.closed;
      for (; !micOff && !box.mic.chunks.empty(); box.mic.chunks.pop_front())
        micPending.insert(micPending.end(), box.mic.chunks.front().begin(), box.mic.chunks.front().end());
      if (!micOff && box.mic.closed) switchMicOff(std::nullopt);
      box.cv.notify_all();  // room in the input queues, or the tick taken below
      if (!box.tick) continue;
      box.tick = false;
      lock.unlock();

      auto [systemFrame, micFrame, timing] = takeFrames(false);
      bool muted = prepareMic(micFrame, systemFrame, timing);
      double systemLevel = Level(systemFrame), micLevel = Level(micFrame);
      if (OnLevels) TRY(core::callGuarded("report audio levels", [&] { OnLevels(systemLevel, micLevel); }));
      // How far the mixer runs behind each input: it takes one frame a tick, so
      // what piled up while it stalled stays as latency.
      if (++ticks % 10 == 0)
        log.info("raw rms", {{"system_rms", systemLevel},
                             {"mic_rms", micLevel},
                             {"mic_gain", gain},
                             {"mic_muted", muted},
                             {"system_pending_ms", timing.systemBacklog * 1000 / kSessionSampleRate},
                             {"mic_pending_ms", timing.micBacklog * 1000 / kSessionSampleRate}});
      auto mixed = MixPCM16Active(systemFrame, micFrame);
      if (auto st = core::callGuarded("hand off mixed audio", [&] { return out.push(ctx, mixed); }); !st) {
        if (ctx.done()) {
          unsent = std::move(mixed);
          return {};
        }
        return st;
      }
    }
  };

  // What the inputs delivered before a stop belongs in the recording too, also the
  // backlog the one-frame-a-tick pace left: it is mixed out at once, and while reducing
  // echo a few frames more bring out the microphone's last moments. (A run that fails
  // is restarted; audio handed over after its failure would read as the capture back.)
  auto flushPending = [&] {
    {
      std::lock_guard lock(box.mu);
      for (auto& c : box.system.chunks) systemPending.insert(systemPending.end(), c.begin(), c.end());
      if (!micOff)
        for (auto& c : box.mic.chunks) micPending.insert(micPending.end(), c.begin(), c.end());
    }
    constexpr int kFrameSamples = kChunkBytes / 2;
    int echoTail = echo.reducing() ? (EchoCanceller::kLatencySamples + kFrameSamples - 1) / kFrameSamples : 0;
    auto [flushCtx, stopFlush] = core::withTimeout(core::Context(), kFlushWait);
    auto handOff = [&](Chunk mixed) {
      if (core::callGuarded("hand off mixed audio", [&] { return out.push(flushCtx, std::move(mixed)); })) return true;
      log.warn("audio pending at the end of capture not handed off");
      return false;
    };
    if (unsent && !handOff(std::move(*unsent))) return;
    while (!systemPending.empty() || !micPending.empty() || echoTail-- > 0) {
      auto f = takeFrames(true);
      prepareMic(f.mic, f.system, f.timing);
      if (!handOff(MixPCM16Active(f.system, f.mic))) return;
    }
  };

  auto result = core::callGuarded("mix audio", mixLoop);
  cancel();
  systemTask.join();
  micTask.join();
  ticker.join();
  if (result) (void)core::callGuarded("flush pending audio", [&] { flushPending(); });
  return result;
}

}  // namespace audio
