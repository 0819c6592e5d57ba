// A single input: source → optional rate conversion → mono 16-bit → 3200-byte chunks
// stamped with their capture time.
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
  auto durationOf = [&](std::size_t bytes) {
    return std::chrono::duration_cast<CaptureClock::duration>(std::chrono::seconds(1)) * static_cast<long>(bytes / 2) /
           fmt.sampleRate;
  };
  // Audio short of a whole chunk, or cut short while handed over, still belongs to the
  // recording when the input is stopped: it goes over as it is. (An input that fails
  // is restarted; audio after its failure would read as the capture back.)
  auto handOverRest = [&] {
    if (pending.empty()) return;
    auto [restCtx, stop] = core::withTimeout(core::Context(), kRestWait);
    if (!core::callGuarded("hand off audio", [&] { return out.push(restCtx, std::move(pending), pendingStart); }))
      log.warn("audio left at the end of capture not handed off", {{"label", label}});
  };
  // Hands over the whole chunks pending; false when a stop cut the hand-off short
  // (the rest then went over as it is).
  auto handOverChunks = [&]() -> core::Result<bool> {
    std::size_t used = 0;
    auto keepRest = [&] {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      pendingStart += durationOf(used);
    };
    for (; pending.size() - used >= kChunkBytes; used += kChunkBytes) {
      Chunk chunk(pending.begin() + static_cast<std::ptrdiff_t>(used),
                  pending.begin() + static_cast<std::ptrdiff_t>(used + kChunkBytes));
      if (onLevel) TRY(core::callGuarded("report audio level", [&] { onLevel(Level(chunk)); }));
      auto captured = pendingStart + durationOf(used);
      if (auto st = core::callGuarded("hand off audio", [&] { return out.push(ctx, std::move(chunk), captured); });
          !st) {
        if (!ctx.done()) return core::fail(st.error());
        keepRest();
        handOverRest();
        return false;
      }
    }
    keepRest();
    return true;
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
    auto mono = TRY(downmixToMono16(**buf, fmt));
    auto placed = times.place(CaptureClock::now(), durationOf(mono.size()));
    pendingStart = placed.start - placed.gap - durationOf(pending.size());
    // What was lost goes over as silence, a chunk at a time: a long stop owes a lot of it.
    auto silence = static_cast<std::size_t>(placed.gap * fmt.sampleRate / std::chrono::seconds(1)) * 2;
    if (silence > 0)
      log.warn("capture lost audio; handing over silence in its place",
               {{"label", label}, {"lost_ms", std::chrono::duration_cast<std::chrono::milliseconds>(placed.gap).count()}});
    while (silence > 0) {
      auto n = std::min(silence, kChunkBytes);
      pending.resize(pending.size() + n, 0);
      silence -= n;
      if (!TRY(handOverChunks())) return {};
    }
    pending.insert(pending.end(), mono.begin(), mono.end());
    if (!TRY(handOverChunks())) return {};
  }
}

}  // namespace audio
