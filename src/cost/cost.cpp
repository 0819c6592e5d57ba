/*
 * Prices audio by the hour, looking the rate up on each call.
 */
#include "cost/cost.hpp"

#include <cmath>

#include "config/config.hpp"

namespace cost {

double STTUSDFromAudioSeconds(double seconds) {
  if (seconds <= 0) return 0;
  double rate = config::parseFloatEnv("STT_USD_PER_AUDIO_HOUR", kDefaultSTTUSDPerAudioHour);
  if (rate < 0) rate = kDefaultSTTUSDPerAudioHour;
  // At 0.15 per hour, 10 s costs 0.00041666…, returned as 0.000417.
  return std::round(rate * seconds / 3600 * 1'000'000) / 1'000'000;
}

}  // namespace cost
