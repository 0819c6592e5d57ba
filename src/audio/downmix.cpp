// Down-mix of 16-bit integer and 32-bit float captures to mono 16-bit.
#include "audio/downmix.hpp"

#include <cmath>
#include <cstring>

namespace audio {

namespace {

core::Result<Chunk> downmixInt16(std::span<const uint8_t> buf, int channels) {
  if (channels <= 0) return core::failf("invalid channel count {}", channels);
  // Mono input already has the output layout, so it is copied unchanged before the length check.
  if (channels == 1) return Chunk(buf.begin(), buf.end());
  if (buf.size() % 2 != 0) return core::failf("odd PCM byte length {}", buf.size());
  // Integer division drops trailing samples that do not fill a frame: 10 stereo bytes hold 5
  // samples and give 2 frames.
  std::size_t frames = buf.size() / 2 / static_cast<std::size_t>(channels);
  Chunk out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    int64_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += sampleAt(buf, f * channels + c);
    // The division truncates toward zero, so samples -3 and 0 average to -1, not -2.
    putSample(out, f, clamp16(sum / channels));
  }
  return out;
}

core::Result<Chunk> downmixFloat32(std::span<const uint8_t> buf, int channels) {
  if (channels <= 0) return core::failf("invalid channel count {}", channels);
  std::size_t frameBytes = 4 * static_cast<std::size_t>(channels);
  // The channel check above keeps this divisor from being zero. Unlike the 16-bit path, a partial
  // last frame is an error here.
  if (buf.size() % frameBytes != 0)
    return core::failf("float PCM byte length {} is not divisible by frame size {}", buf.size(), frameBytes);
  std::size_t frames = buf.size() / frameBytes;
  Chunk out(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (int c = 0; c < channels; ++c) {
      float v;
      // The byte buffer promises no float alignment, so each sample is copied out instead of read
      // through a cast pointer.
      std::memcpy(&v, buf.data() + (f * channels + c) * 4, 4);
      sum += v;
    }
    double avg = sum / channels;
    // Clamping first keeps the scaled value within int16_t: an average of 1.5 becomes 32767, and
    // -1 becomes -32767.
    avg = avg < -1 ? -1 : avg > 1 ? 1 : avg;
    putSample(out, f, static_cast<int16_t>(std::round(avg * 32767.0)));
  }
  return out;
}

}  // namespace

core::Result<Chunk> downmixToMono16(std::span<const uint8_t> buf, const SourceFormat& fmt) {
  if (fmt.isFloat) return downmixFloat32(buf, fmt.channels);
  if (fmt.bitsPerSample == 16) return downmixInt16(buf, fmt.channels);
  return core::failf("unsupported sample format: {} bits per sample", fmt.bitsPerSample);
}

}  // namespace audio
