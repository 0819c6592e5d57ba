// The fast-start filter on a synthetic room whose echo delay is known: it learns
// the echo within a second, and a near-end voice neither is cancelled nor spoils
// what was learned.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "audio/echo_fast_start.hpp"
#include "echo_room.hpp"

namespace {

using testsupport::Samples;
constexpr std::size_t sec(double s) { return static_cast<std::size_t>(s * 16000); }

// The residual of the microphone, 10 ms at a time, with the reference placed
// where the filter expects it for an echo `delay` samples late.
Samples cancel(const Samples& mic, const Samples& far, std::ptrdiff_t delay) {
  audio::EchoFastStart filter;
  constexpr std::size_t kStep = 160;
  Samples out;
  std::vector<int16_t> ref(kStep + audio::EchoFastStart::kTaps);
  std::vector<float> residual(kStep);
  for (std::size_t at = 0; at + kStep <= mic.size(); at += kStep) {
    auto first = static_cast<std::ptrdiff_t>(at) - delay + audio::EchoFastStart::kLeadSamples -
                 audio::EchoFastStart::kTaps;
    for (std::size_t j = 0; j < ref.size(); ++j) {
      auto k = first + static_cast<std::ptrdiff_t>(j);
      ref[j] = k >= 0 && k < static_cast<std::ptrdiff_t>(far.size()) ? far[k] : 0;
    }
    filter.process(std::span(mic).subspan(at, kStep), ref, residual);
    for (float v : residual) out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
  return out;
}

TEST(EchoFastStart, LearnsTheEchoQuicklyAndHoldsItThroughDoubleTalk) {
  auto r = testsupport::record({}, testsupport::speechLike(1, 6),
                               testsupport::onlyDuring(testsupport::speechLike(2, 6), {{3, 4}}));
  auto out = cancel(r.mic, r.far, 640);
  // On its own (no suppressor behind it) the filter takes a good 10 dB off this voice
  // within its first second, and still does after the near end spoke.
  for (auto [from, to] : {std::pair{0.5, 1.5}, {2.0, 3.0}, {4.2, 6.0}})
    EXPECT_GT(testsupport::powerRatioDb(r.mic, out, sec(from), sec(to)), 10) << "far end alone from " << from << " s";
  EXPECT_GT(testsupport::correlation(out, r.near, sec(3), sec(4)), 0.9) << "double talk";
}

}  // namespace
