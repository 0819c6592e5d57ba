// Levels and mixing of 16-bit PCM frames.
#include "audio/pcm.hpp"

#include <algorithm>
#include <cmath>

namespace audio {

// An odd trailing byte is left out by the halving. Samples of 16384 and -16384 give 0.5, since
// squaring drops the sign.
double Level(std::span<const uint8_t> pcm) {
  std::size_t n = pcm.size() / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = sampleAt(pcm, i);
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(n)) / 32768.0;
}

double LevelPercent(double level) {
  if (level <= 0) return 0;
  // 0.175 gives 50, and anything from 0.35 up gives 100.
  return std::min(100.0, level / 0.35 * 100.0);
}

Chunk MixPCM16(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Clearing the low bit keeps whole samples: inputs of 5 and 8 bytes mix into 4 bytes.
  std::size_t bytes = std::min(a.size(), b.size()) & ~std::size_t{1};
  Chunk out(bytes);
  for (std::size_t i = 0; i < bytes / 2; ++i)
    putSample(out, i, clamp16(int64_t{sampleAt(a, i)} + sampleAt(b, i)));
  return out;
}

namespace {
// Quiet room noise stays inside this band; anything beyond it is someone speaking.
constexpr int kActiveThreshold = 199;

bool isActive(std::span<const uint8_t> pcm) {
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    int s = sampleAt(pcm, i);
    // Both limits count as quiet: 199 and -199 do not trigger, 200 does.
    if (s < -kActiveThreshold || s > kActiveThreshold) return true;
  }
  return false;
}
}  // namespace

Chunk MixPCM16Active(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  bool aActive = isActive(a), bActive = isActive(b);
  if (aActive && bActive) return MixPCM16(a, b);
  // A lone input is copied at its own full length, not cut to the shorter one as a mix is.
  if (aActive) return Chunk(a.begin(), a.end());
  return Chunk(b.begin(), b.end());
}

}  // namespace audio
