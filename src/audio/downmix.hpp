// Turns a captured buffer of interleaved frames into mono signed 16-bit samples.
#pragma once

#include <cstdint>
#include <span>

#include "audio/capture_source.hpp"
#include "audio/pcm.hpp"

namespace audio {

// 16-bit input: frames average their channels (truncating); 32-bit float input:
// frames average, clamp to [-1, 1] and scale by 32767 rounding half away from zero.
core::Result<Chunk> downmixToMono16(std::span<const uint8_t> buf, const SourceFormat& fmt);

}  // namespace audio
