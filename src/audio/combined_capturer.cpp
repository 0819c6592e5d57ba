// System audio plus microphone: two input tasks feed one mixer that lines their
// audio up by capture time and emits a mixed frame as soon as both have delivered
// it. After the process was stopped the backlog is mixed at once, in step, and the
// mix is back on the clock; a 100 ms ticker wakes the mixer for an input that
// delivers nothing, which is mixed as silence once it is overdue.
#include <deque>
#include <mutex>
#include <thread>

#include "audio/aligned_input.hpp"
#include "audio/capturer.hpp"
#include "audio/echo_canceller.hpp"
#include "core/strings.hpp"
#include "logging/logger.hpp"

namespace audio {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kFrame = AlignedInput::kFrame;
// How long a frame waits for an input that has not delivered it before that input
// is mixed as silence. Longer than the bursts a quiet sound server delivers in
// (an idle null sink renders about 2 s at once): a burst that came after its
// frames were mixed would go in late, and stay late.
constexpr auto kInputWait = std::chrono::milliseconds(2500);
// A mixer that has not woken for this long was stopped with its process (ticks
// come every 100 ms): the inputs get their full wait again to hand over what the
// sound server kept meanwhile.
constexpr auto kStalled = std::chrono::seconds(1);
// How long the receiver may take to accept the audio still pending at a stop.
constexpr auto kFlushWait = std::chrono::seconds(2);
constexpr std::size_t kInputQueueChunks = 8;
constexpr auto kMicUnavailable = "microphone unavailable; continuing with system audio only";

// Everything the mixer waits on, under one lock: the inputs' chunks and
// end-of-stream marks, the errors they post, and the ticker's pending tick.
struct MixerInbox {
  struct Input {
    std::deque<std::pair<Chunk, CaptureTime>> chunks;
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
  core::Status push(const core::Context& ctx, Chunk chunk, CaptureTime captured) override {
    std::unique_lock lock(box_.mu);
    if (!ctx.wait(lock, box_.cv, [&] { return in_.chunks.size() < kInputQueueChunks; })) return ctx.check();
    in_.chunks.emplace_back(std::move(chunk), captured);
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
  CaptureTime next = captureClock();  // capture time the next frame starts at
  MixerInbox box;
  std::jthread systemTask([&] { runInput(ctx, System.get(), "system audio", box, box.system); });
  std::jthread micTask([&] { runInput(ctx, Mic.get(), "microphone", box, box.mic); });
  std::jthread ticker([&] { runTicker(ctx, *clock, box); });

  const double gain = MicGain > 0 ? MicGain : 1;
  MicEcho echo(ReduceEcho, OnEchoHeard);
  AlignedInput system, mic;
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
  // The frame whose hand-off the end of the run cut short, with its capture time.
  std::optional<std::pair<Chunk, CaptureTime>> unsent;
  // Both inputs' frames at `next`, which moves on a frame. They are in step, so the
  // echo canceller takes each as the newest of its stream.
  struct Frames {
    Chunk system, mic;
    EchoCanceller::FrameTiming timing;
  };
  auto takeFrames = [&] {
    auto s = system.take(next), m = mic.take(next);
    next += kFrame;
    return Frames{std::move(s.pcm), std::move(m.pcm), {.micArrived = m.heard, .systemArrived = s.heard}};
  };

  auto mixLoop = [&]() -> core::Status {
    CaptureTime lastWake = next, waitFrom = next;
    for (uint64_t reports = 0;;) {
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
        system.add(box.system.chunks.front().first, box.system.chunks.front().second);
      systemDone = systemDone || box.system.closed;
      for (; !micOff && !box.mic.chunks.empty(); box.mic.chunks.pop_front())
        mic.add(box.mic.chunks.front().first, box.mic.chunks.front().second);
      if (!micOff && box.mic.closed) switchMicOff(std::nullopt);
      box.tick = false;
      box.cv.notify_all();  // room in the input queues, or the tick taken
      lock.unlock();

      auto now = captureClock();
      if (now - lastWake > kStalled) waitFrom = now;
      lastWake = now;
      // A frame goes out once its time has come and both inputs have delivered it
      // (an input that has ended delivers nothing more), or once it is overdue.
      std::optional<std::pair<double, double>> levels;
      bool muted = false;
      while (next + kFrame <= now) {
        auto absent = [](const std::shared_ptr<const std::atomic<bool>>& flag) { return flag && flag->load(); };
        bool delivered = (system.covers(next) || systemDone || absent(SystemAbsent)) &&
                         (mic.covers(next) || micOff || absent(MicAbsent));
        if (!delivered && now < std::max(next + kFrame, waitFrom) + kInputWait) break;
        auto [systemFrame, micFrame, timing] = takeFrames();
        muted = prepareMic(micFrame, systemFrame, timing);
        levels.emplace(Level(systemFrame), Level(micFrame));
        auto mixed = MixPCM16Active(systemFrame, micFrame);
        auto at = next - kFrame;
        if (auto st = core::callGuarded("hand off mixed audio", [&] { return out.push(ctx, mixed, at); }); !st) {
          if (ctx.done()) {
            unsent.emplace(std::move(mixed), at);
            return {};
          }
          return st;
        }
      }
      if (!levels) continue;
      // Levels are shown as they are now: a backlog worked off at once reports its last frame.
      auto [systemLevel, micLevel] = *levels;
      if (OnLevels) TRY(core::callGuarded("report audio levels", [&] { OnLevels(systemLevel, micLevel); }));
      if (++reports % 10 == 0)
        log.info("raw rms", {{"system_rms", systemLevel},
                             {"mic_rms", micLevel},
                             {"mic_gain", gain},
                             {"mic_muted", muted},
                             {"system_pending_ms", system.pendingBytes() * 1000 / kChunkBytes / 10},
                             {"mic_pending_ms", mic.pendingBytes() * 1000 / kChunkBytes / 10},
                             {"behind_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - next).count()}});
    }
  };

  // What the inputs delivered before a stop belongs in the recording too, also what
  // was not due yet: it is mixed out at once, and while reducing echo a few frames
  // more bring out the microphone's last moments. (A run that fails is restarted;
  // audio handed over after its failure would read as the capture back.)
  auto flushPending = [&] {
    {
      std::lock_guard lock(box.mu);
      for (auto& [c, at] : box.system.chunks) system.add(c, at);
      if (!micOff)
        for (auto& [c, at] : box.mic.chunks) mic.add(c, at);
    }
    constexpr int kFrameSamples = kChunkBytes / 2;
    int echoTail = echo.reducing() ? (EchoCanceller::kLatencySamples + kFrameSamples - 1) / kFrameSamples : 0;
    auto [flushCtx, stopFlush] = core::withTimeout(core::Context(), kFlushWait);
    auto handOff = [&](Chunk mixed, CaptureTime at) {
      if (core::callGuarded("hand off mixed audio", [&] { return out.push(flushCtx, std::move(mixed), at); }))
        return true;
      log.warn("audio pending at the end of capture not handed off");
      return false;
    };
    if (unsent && !handOff(std::move(unsent->first), unsent->second)) return;
    while (!system.empty() || !mic.empty() || echoTail-- > 0) {
      auto at = next;
      auto f = takeFrames();
      prepareMic(f.mic, f.system, f.timing);
      if (!handOff(MixPCM16Active(f.system, f.mic), at)) return;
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
