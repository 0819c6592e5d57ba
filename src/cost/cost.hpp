// The speech-to-text cost estimate logged when a call is finalised.
#pragma once

namespace cost {

inline constexpr double kDefaultSTTUSDPerAudioHour = 0.15;

// US dollars for `seconds` of audio at STT_USD_PER_AUDIO_HOUR (default 0.15),
// rounded to 6 decimals; 0 for no audio.
double STTUSDFromAudioSeconds(double seconds);

}  // namespace cost
