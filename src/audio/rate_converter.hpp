// Sample-rate conversion by linear interpolation between neighbouring input
// frames, wrapped around a capture source; no filtering.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "audio/capture_source.hpp"

namespace audio {

// Converts interleaved frames (16-bit integer or 32-bit float, any channel count)
// from one rate to another, carrying its position and the last frame across buffers.
class LinearResampler {
 public:
  LinearResampler(SourceFormat in, int targetRate);
  std::vector<uint8_t> process(std::span<const uint8_t> buf);

 private:
  double sampleAt(std::span<const uint8_t> buf, std::size_t frame, int channel) const;
  void append(std::vector<uint8_t>& out, double v) const;

  SourceFormat in_;
  double step_;               // input frames per output frame
  double pos_ = 0;            // next output position, in frames of the coming buffer (-1 is prev_)
  std::vector<double> prev_;  // the last frame of the previous buffer
};

// A source that delivers `targetRate` while keeping channels and sample format.
std::unique_ptr<CaptureSource> withRateConverter(std::unique_ptr<CaptureSource> inner, int targetRate);

}  // namespace audio
