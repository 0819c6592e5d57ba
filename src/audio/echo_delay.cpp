// Envelope cross-correlation over a sliding window of a few seconds, evaluated
// every quarter second until an echo is found, then twice a second: cheap enough
// to run on every session, echo or not.
#include "audio/echo_delay.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace audio {

namespace {

constexpr int kLagSpan = EchoDelayEstimator::kMaxLagBlocks - EchoDelayEstimator::kMinLagBlocks;
constexpr std::size_t kWindowBlocks = 1000;     // 4 s compared per estimate
constexpr std::size_t kFirstWindowBlocks = 125;  // the first estimate after 0.5 s
constexpr int kEstimateEveryBlocks = 125;         // 0.5 s once the echo is found
constexpr int kSearchEveryBlocks = 63;            // 0.25 s until then
// Below this the peak may be two unrelated voices; echo without double talk scores above 0.9.
constexpr double kConfidentCorrelation = 0.6;
// Envelope variance (in squared sample units) below which a stream counts as silent.
constexpr double kActiveVariance = 40.0 * 40.0;
constexpr float kMeanWeight = 0.1f;  // per block: a mean over ~40 ms

// Appends each block's RMS less its running mean: the fast rises and
// falls of a voice, which line up sharply between it and its echo and hardly at all
// between two different voices.
void appendEnvelope(std::span<const int16_t> in, std::vector<int16_t>& tail, float& mean, std::vector<float>& env) {
  tail.insert(tail.end(), in.begin(), in.end());
  std::size_t used = 0;
  for (; used + EchoDelayEstimator::kBlockSamples <= tail.size(); used += EchoDelayEstimator::kBlockSamples) {
    double sum = 0;
    for (int i = 0; i < EchoDelayEstimator::kBlockSamples; ++i) sum += double(tail[used + i]) * tail[used + i];
    auto rms = static_cast<float>(std::sqrt(sum / EchoDelayEstimator::kBlockSamples));
    env.push_back(rms - mean);
    mean += (rms - mean) * kMeanWeight;
  }
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace

void EchoDelayEstimator::feed(std::span<const int16_t> mic, std::span<const int16_t> system) {
  std::size_t before = micEnv_.size();
  appendEnvelope(mic, micTail_, micMean_, micEnv_);
  appendEnvelope(system, sysTail_, sysMean_, sysEnv_);
  std::size_t keep = kWindowBlocks + kLagSpan;
  if (micEnv_.size() > keep) {
    auto drop = static_cast<std::ptrdiff_t>(micEnv_.size() - keep);
    micEnv_.erase(micEnv_.begin(), micEnv_.begin() + drop);
    sysEnv_.erase(sysEnv_.begin(), sysEnv_.begin() + drop);
    before = before > static_cast<std::size_t>(drop) ? before - drop : 0;
  }
  blocksSinceEstimate_ += static_cast<int>(micEnv_.size() - before);
  int every = heard_ ? kEstimateEveryBlocks : kSearchEveryBlocks;
  if (blocksSinceEstimate_ >= every && micEnv_.size() >= kFirstWindowBlocks + kLagSpan) {
    blocksSinceEstimate_ = 0;
    estimate();
  }
}

std::optional<int> EchoDelayEstimator::take() { return std::exchange(pending_, std::nullopt); }

// Pearson correlation of the microphone window with the system envelope at every
// lag; the system sums per lag come from prefix sums.
void EchoDelayEstimator::estimate() {
  const std::size_t n = micEnv_.size();
  const std::size_t first = kMaxLagBlocks, last = n + kMinLagBlocks;  // mic blocks [first, last)
  const double count = static_cast<double>(last - first);
  double mSum = 0, mSq = 0;
  for (std::size_t i = first; i < last; ++i) {
    mSum += micEnv_[i];
    mSq += double(micEnv_[i]) * micEnv_[i];
  }
  double mVar = mSq - mSum * mSum / count;
  std::vector<double> prefix(n + 1, 0), prefixSq(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    prefix[i + 1] = prefix[i] + sysEnv_[i];
    prefixSq[i + 1] = prefixSq[i] + double(sysEnv_[i]) * sysEnv_[i];
  }
  lastCorrelation_ = 0;
  if (mVar / count < kActiveVariance) return;

  double best = -1;
  int bestLag = 0;
  for (int lag = kMinLagBlocks; lag <= kMaxLagBlocks; ++lag) {
    std::size_t a = first - lag, b = last - lag;  // system blocks paired with the window
    double sSum = prefix[b] - prefix[a];
    double sVar = (prefixSq[b] - prefixSq[a]) - sSum * sSum / count;
    if (sVar / count < kActiveVariance) continue;
    const float* m = micEnv_.data() + first;
    const float* s = sysEnv_.data() + a;
    double cross = 0;
    for (std::size_t i = 0; i < last - first; ++i) cross += double(m[i]) * s[i];
    double r = (cross - mSum * sSum / count) / std::sqrt(mVar * sVar);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  lastCorrelation_ = std::max(best, 0.0);
  if (best < kConfidentCorrelation) return;
  heard_ = true;
  pending_ = bestLag * kBlockSamples;
}

}  // namespace audio
