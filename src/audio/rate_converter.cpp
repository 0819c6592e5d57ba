// Linear-interpolation rate conversion and the source wrapper that applies it.
#include "audio/rate_converter.hpp"

#include <cmath>
#include <cstring>

#include "audio/pcm.hpp"

namespace audio {

// step_ is in input frames per output frame: 48000 Hz to 16000 Hz gives 3, 16000 to 48000 a third.
// targetRate must be positive. prev_ starts as one zero per channel.
LinearResampler::LinearResampler(SourceFormat in, int targetRate)
    : in_(in), step_(static_cast<double>(in.sampleRate) / targetRate), prev_(static_cast<std::size_t>(in.channels)) {}

double LinearResampler::sampleAt(std::span<const uint8_t> buf, std::size_t frame, int channel) const {
  std::size_t i = frame * static_cast<std::size_t>(in_.channels) + static_cast<std::size_t>(channel);
  if (in_.isFloat) {
    float v;
    // The copy avoids reading a float through a byte pointer that may not be aligned for it.
    std::memcpy(&v, buf.data() + i * 4, 4);
    return v;
  }
  return audio::sampleAt(buf, i);
}

void LinearResampler::append(std::vector<uint8_t>& out, double v) const {
  if (in_.isFloat) {
    float f = static_cast<float>(v);
    uint8_t bytes[4];
    std::memcpy(bytes, &f, 4);
    out.insert(out.end(), bytes, bytes + 4);
    return;
  }
  // The cast to unsigned keeps the two's complement bits, so the shifts below split them low byte
  // first: -2 becomes 0xFFFE, stored as FE FF. Float samples take the branch above and are neither
  // rounded nor clamped.
  auto s = static_cast<uint16_t>(clamp16(std::llround(v)));
  out.push_back(static_cast<uint8_t>(s & 0xff));
  out.push_back(static_cast<uint8_t>(s >> 8));
}

std::vector<uint8_t> LinearResampler::process(std::span<const uint8_t> buf) {
  std::size_t frameBytes = static_cast<std::size_t>(in_.channels) * (in_.isFloat ? 4 : 2);
  std::size_t frames = frameBytes ? buf.size() / frameBytes : 0;
  std::vector<uint8_t> out;
  // A buffer without a whole frame leaves pos_ and prev_ alone, so the next one continues the
  // stream.
  if (frames == 0) return out;
  // Frame -1 is the previous buffer's last frame (positions reach it only once there is one).
  auto frameValue = [&](std::ptrdiff_t f, int c) {
    return f < 0 ? prev_[static_cast<std::size_t>(c)] : sampleAt(buf, static_cast<std::size_t>(f), c);
  };
  out.reserve(static_cast<std::size_t>(static_cast<double>(frames) / step_ + 2) * frameBytes);
  // Interpolation needs frame i + 1, so the loop stops before the last frame. With step 1.5 and 4
  // frames it emits positions 0 and 1.5 and stops at 3; the subtraction below makes that -1, and
  // the next buffer starts exactly on prev_.
  while (pos_ < static_cast<double>(frames) - 1) {
    // floor, not truncation: -0.5 must give frame -1 with fraction 0.5, halfway between prev_ and
    // frame 0.
    auto i = static_cast<std::ptrdiff_t>(std::floor(pos_));
    double f = pos_ - static_cast<double>(i);
    for (int c = 0; c < in_.channels; ++c) {
      double a = frameValue(i, c), b = frameValue(i + 1, c);
      append(out, a + f * (b - a));
    }
    pos_ += step_;
  }
  pos_ -= static_cast<double>(frames);
  // Comes after the loop, which still reads the older prev_.
  for (int c = 0; c < in_.channels; ++c) prev_[static_cast<std::size_t>(c)] = sampleAt(buf, frames - 1, c);
  return out;
}

namespace {

class ConvertedSource final : public CaptureSource {
 public:
  ConvertedSource(std::unique_ptr<CaptureSource> inner, int targetRate)
      : inner_(std::move(inner)), resampler_(inner_->format(), targetRate), targetRate_(targetRate) {}

  core::Status start(const core::Context& ctx) override { return inner_->start(ctx); }
  SourceFormat format() const override {
    auto f = inner_->format();
    f.sampleRate = targetRate_;
    return f;
  }
  core::Result<std::optional<std::vector<uint8_t>>> next(const core::Context& ctx) override {
    auto buf = TRY(inner_->next(ctx));
    // An empty optional passes through unconverted. A buffer too short to yield output gives an
    // empty vector instead, so callers must tell the two apart.
    if (!buf) return buf;
    return std::optional(resampler_.process(*buf));
  }
  std::optional<core::Error> error() const override { return inner_->error(); }
  void close() override { inner_->close(); }

 private:
  // Must stay declared before resampler_, whose initialiser calls inner_->format().
  std::unique_ptr<CaptureSource> inner_;
  LinearResampler resampler_;
  int targetRate_;
};

}  // namespace

std::unique_ptr<CaptureSource> withRateConverter(std::unique_ptr<CaptureSource> inner, int targetRate) {
  return std::make_unique<ConvertedSource>(std::move(inner), targetRate);
}

}  // namespace audio
