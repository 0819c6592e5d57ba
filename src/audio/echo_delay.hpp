// Finds how late the microphone hears the system audio, from the two streams'
// short-time envelopes: the lag of the strongest correlation, when it is strong
// enough to mean the speakers are audible in the microphone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace audio {

class EchoDelayEstimator {
 public:
  static constexpr int kBlockSamples = 64;  // 4 ms envelope steps at 16 kHz
  // The lags searched, in blocks: the microphone may run up to 80 ms ahead of the
  // system stream (their chunks are cut independently) and up to 400 ms behind it.
  static constexpr int kMinLagBlocks = -20;
  static constexpr int kMaxLagBlocks = 100;

  // Appends simultaneous microphone and system samples (equal lengths).
  void feed(std::span<const int16_t> mic, std::span<const int16_t> system);
  // The echo delay in samples (positive: the microphone hears the system audio that
  // late) when an estimate since the last call was confident; otherwise none.
  std::optional<int> take();
  // Whether any confident estimate was made: the microphone hears the system audio.
  bool heard() const { return heard_; }
  // The strongest correlation of the last estimate (0 when none was made).
  double lastCorrelation() const { return lastCorrelation_; }

 private:
  void estimate();

  std::vector<float> micEnv_, sysEnv_;  // one value per block, same time base
  std::vector<int16_t> micTail_, sysTail_;  // samples short of a whole block
  float micMean_ = 0, sysMean_ = 0;         // running mean of the block RMS
  int blocksSinceEstimate_ = 0;
  std::optional<int> pending_;
  bool heard_ = false;
  double lastCorrelation_ = 0;
};

}  // namespace audio
