// Mono 16-bit PCM at the session rate: the fixed chunk, levels and the two
// mixing rules shared by the capturers, the recorders and the level display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio {

// Signed 16-bit little-endian mono samples.
using Chunk = std::vector<uint8_t>;

// Every chunk delivered by a capturer: 1600 samples, 100 ms at 16,000 Hz.
inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr int kSessionSampleRate = 16000;

// Root mean square of the samples divided by 32768 (full scale is 1.0); 0 when empty.
double Level(std::span<const uint8_t> pcm);
// The level shown to the user: 0 for no signal, level / 0.35 * 100 capped at 100.
double LevelPercent(double level);

// Sample-wise sum limited to the 16-bit range, over the shorter input (even length).
Chunk MixPCM16(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Mixes only inputs with a sample outside [-199, 199]: both active gives MixPCM16,
// only `a` active gives `a`, otherwise `b`.
Chunk MixPCM16Active(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Little-endian sample access over byte buffers.
inline int16_t sampleAt(std::span<const uint8_t> pcm, std::size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) | static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
}
inline void putSample(std::span<uint8_t> pcm, std::size_t i, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  pcm[2 * i] = static_cast<uint8_t>(u & 0xff);
  pcm[2 * i + 1] = static_cast<uint8_t>(u >> 8);
}
inline int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

}  // namespace audio
