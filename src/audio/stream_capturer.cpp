// A single input: source → optional rate conversion → mono 16-bit → 3200-byte chunks
// stamped with their capture time.
#include <deque>

#include "audio/capturer.hpp"
#include "audio/downmix.hpp"
#include "audio/rate_converter.hpp"
#include "logging/logger.hpp"

namespace audio {

namespace {

class QueueSink final : public ChunkSink {
 public:
  explicit QueueSink(ChunkQueue& q) : q_(q) {}
  core::Status push(const core::Context& ctx, Chunk chunk, CaptureTime) override {
    return q_.push(ctx, std::move(chunk));
  }

 private:
  ChunkQueue& q_;
};

// How long the receiver may take to accept what is left at a stop.
constexpr auto kRestWait = std::chrono::milliseconds(500);

// Closes the source on every exit path.
struct SourceCloser {
  CaptureSource* src;
  ~SourceCloser() { src->close(); }
};

}  // namespace

core::Status Capturer::Run(const core::Context& ctx, ChunkQueue& out) {
  QueueSink sink(out);
  return Run(ctx, sink);
}

core::Status streamCapturer::Run(const core::Context& ctx, ChunkSink& out) {
  auto log = logging::Component("audio");
  if (!build) return core::failf("{} capture: no source factory", label);
  auto source = TRY(build(ctx));
  if (sampleRate > 0 && source->format().sampleRate != sampleRate)
    source = withRateConverter(std::move(source), sampleRate);
  SourceCloser closer{source.get()};
  TRY(source->start(ctx));
  auto fmt = source->format();
  log.info("capture started", {{"label", label},
                               {"sample_rate", fmt.sampleRate},
                               {"channels", fmt.channels},
                               {"bits_per_sample", fmt.bitsPerSample},
                               {"float", fmt.isFloat}});

  Chunk pending;
  CaptureTime pendingStart{};  // capture time of pending's first sample
  CaptureTimes times;
  std::deque<Chunk> held;  // audio whose capture time is not known yet, oldest first
  auto durationOf = [&](std::size_t bytes) {
    return std::chrono::duration_cast<CaptureClock::duration>(std::chrono::seconds(1)) * static_cast<long>(bytes / 2) /
           fmt.sampleRate;
  };
  // Hands over the whole chunks pending, and with `rest` what is left short of one;
  // false when the context ended first (what was not taken stays pending).
  auto handOver = [&](const core::Context& c, bool rest) -> core::Result<bool> {
    std::size_t used = 0;
    bool all = true;
    while (pending.size() - used >= kChunkBytes || (rest && used < pending.size())) {
      auto n = std::min(kChunkBytes, pending.size() - used);
      Chunk chunk(pending.begin() + static_cast<std::ptrdiff_t>(used),
                  pending.begin() + static_cast<std::ptrdiff_t>(used + n));
      if (!rest && onLevel) TRY(core::callGuarded("report audio level", [&] { onLevel(Level(chunk)); }));
      auto captured = pendingStart + durationOf(used);
      if (auto st = core::callGuarded("hand off audio", [&] { return out.push(c, std::move(chunk), captured); });
          !st) {
        if (!c.done()) return core::fail(st.error());
        all = false;
        break;
      }
      used += n;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    pendingStart += durationOf(used);
    return all;
  };
  // Moves placed audio into pending, after the silence owed for audio lost before it
  // (a chunk at a time: a long stop owes a lot of it); false when a stop came (the
  // placed audio is then pending, without more silence).
  auto takePlaced = [&](const std::vector<CaptureTimes::Placed>& placed) -> core::Result<bool> {
    bool stopped = false;
    for (auto& p : placed) {
      if (pending.empty()) pendingStart = p.start - p.gap;
      auto silence = stopped ? 0 : static_cast<std::size_t>(p.gap * fmt.sampleRate / std::chrono::seconds(1)) * 2;
      if (silence > 0)
        log.warn("capture lost audio; handing over silence in its place",
                 {{"label", label},
                  {"lost_ms", std::chrono::duration_cast<std::chrono::milliseconds>(p.gap).count()}});
      for (std::size_t n; silence > 0 && !stopped; silence -= n) {
        n = std::min(silence, kChunkBytes);
        pending.resize(pending.size() + n, 0);
        stopped = !TRY(handOver(ctx, false));
      }
      pending.insert(pending.end(), held.front().begin(), held.front().end());
      held.pop_front();
      if (!stopped) stopped = !TRY(handOver(ctx, false));
    }
    return !stopped;
  };
  // Audio short of a whole chunk, held back, or cut short while handed over still
  // belongs to the recording when the input is stopped: it goes over as it is. (An
  // input that fails is restarted; audio after its failure would read as the capture back.)
  auto handOverRest = [&] {
    for (auto& p : times.flush()) {
      if (pending.empty()) pendingStart = p.start;
      pending.insert(pending.end(), held.front().begin(), held.front().end());
      held.pop_front();
    }
    auto [restCtx, stop] = core::withTimeout(core::Context(), kRestWait);
    auto all = handOver(restCtx, true);
    if (!all || !*all) log.warn("audio left at the end of capture not handed off", {{"label", label}});
  };
  for (;;) {
    auto buf = source->next(ctx);
    if (!buf) {  // only the context ends a wait
      handOverRest();
      return {};
    }
    if (!*buf) {
      auto err = source->error();
      if (err) {
        log.error("capture frames closed", {{"label", label}, {"err", *err}});
        return core::fail(*err);
      }
      log.error("capture frames closed without error", {{"label", label}});
      return {};
    }
    held.push_back(TRY(downmixToMono16(**buf, fmt)));
    if (!TRY(takePlaced(times.place(CaptureClock::now(), durationOf(held.back().size()))))) {
      handOverRest();
      return {};
    }
  }
}

}  // namespace audio
