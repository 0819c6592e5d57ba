// Mixing, levels, down-mix and rate conversion of PCM buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "audio/downmix.hpp"
#include "audio/pcm.hpp"
#include "audio/rate_converter.hpp"
#include "fakes.hpp"

using audiotest::pcm;
using audiotest::pcmOf;
using audiotest::samples;
using testing::ElementsAre;
using audio::Chunk;

namespace {

// Packs each value into four bytes in the machine's own byte order, the form in which the tests
// below pass 32-bit float audio.
std::vector<uint8_t> floats(std::initializer_list<float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::size_t i = 0;
  for (float v : values) std::memcpy(out.data() + 4 * i++, &v, 4);
  return out;
}

}  // namespace

// The sums 33000 and -33000 do not fit in sixteen bits and must saturate, since wrapping would
// flip their sign; 5 and -7 give an exact -2.
TEST(MixPCM16, SumsAndClampsToTheSixteenBitRange) {
  EXPECT_THAT(samples(audio::MixPCM16(pcmOf({1000, -32000, 5}), pcmOf({32000, -1000, -7}))),
              ElementsAre(32767, -32768, -2));
  // The shorter input decides the length, rounded down to whole samples.
  auto a = pcm(1600, 1);
  auto b = pcm(2000, 1);
  b.push_back(0);
  EXPECT_EQ(audio::MixPCM16(a, b).size(), 3200u);
  // 3199 bytes hold 1599 whole samples, hence 3198 bytes of output.
  Chunk odd(a.begin(), a.end() - 1);
  EXPECT_EQ(audio::MixPCM16(odd, b).size(), 3198u);
}

// A quiet input is left out, so the active one comes back byte for byte in either argument order.
// With both active the result equals the plain mix, here 1200, 1000, -4000, 1007.
TEST(MixPCM16Active, DropsAnInputThatStaysWithinTheQuietBand) {
  auto quiet = pcmOf({199, -199, 0, 150});
  auto loud = pcmOf({200, 0, -5000, 7});
  auto louder = pcmOf({1000, 1000, 1000, 1000});
  EXPECT_EQ(audio::MixPCM16Active(loud, quiet), loud);
  EXPECT_EQ(audio::MixPCM16Active(quiet, loud), loud);
  EXPECT_EQ(audio::MixPCM16Active(loud, louder), audio::MixPCM16(loud, louder));
  auto otherQuiet = pcmOf({1, 2, 3, 4});
  EXPECT_EQ(audio::MixPCM16Active(quiet, otherQuiet), otherQuiet) << "neither active: the second input";
  EXPECT_THAT(samples(audio::MixPCM16Active(pcmOf({1000}), pcmOf({32000}))), ElementsAre(32767));
  EXPECT_THAT(samples(audio::MixPCM16Active(pcmOf({-32000}), pcmOf({-1000}))), ElementsAre(-32768));
}

// For 3, -4, 3, -4 the mean square is (9 + 16) / 2 = 12.5, whose root 3.5355 is then divided by
// 32768. An empty buffer must give 0, not a division by its zero sample count.
TEST(Level, IsRootMeanSquareOverFullScaleAndPercentCapsAt035) {
  EXPECT_DOUBLE_EQ(audio::Level(pcm(1600, 16384)), 0.5);
  EXPECT_DOUBLE_EQ(audio::Level(pcmOf({3, -4, 3, -4})), 3.5355339059327378 / 32768);
  EXPECT_EQ(audio::Level({}), 0);
  EXPECT_EQ(audio::LevelPercent(0), 0);
  EXPECT_EQ(audio::LevelPercent(-0.1), 0);
  // The percentage is linear below the cap: 0.07 / 0.35 is 20 %.
  EXPECT_DOUBLE_EQ(audio::LevelPercent(0.07), 20);
  EXPECT_EQ(audio::LevelPercent(0.35), 100);
  EXPECT_EQ(audio::LevelPercent(0.9), 100);
}

// Integer frames truncate: (-3 + 2) / 2 is -0.5 and gives 0. Float frames are scaled by 32767 and
// rounded: 0.5 becomes 16383.5 and so 16384, and the lowest clamped value is -32767, not -32768.
// Three full-scale channels sum to 98301, so the sum needs more than sixteen bits.
TEST(Downmix, AveragesChannelsOfIntegerAndFloatFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    audio::SourceFormat fmt;
    std::vector<int16_t> want;
  };
  // The fields are sample rate, channel count, bits per sample and whether samples are floats.
  const audio::SourceFormat s16{16000, 2, 16, false}, f32{48000, 2, 32, true};
  Case cases[] = {
      {"stereo 16-bit truncates toward zero", pcmOf({3, -2, -3, 2, 100, 201}), s16, {0, 0, 150}},
      {"mono 16-bit is copied", pcmOf({7, -7, 1}), {16000, 1, 16, false}, {7, -7, 1}},
      {"16-bit trailing partial frame dropped", pcmOf({10, 20, 30}), s16, {15}},
      {"three channels at full scale", pcmOf({32767, 32767, 32767, -32768, -32768, -32768}),
       {16000, 3, 16, false}, {32767, -32768}},
      {"stereo float rounds half away from zero", floats({1.0f, 0.5f, -1.0f, -0.5f}), f32, {24575, -24575}},
      {"float beyond full scale is clamped", floats({2.0f, 2.0f, -3.0f, -1.0f}), f32, {32767, -32767}},
      {"mono float", floats({0.5f}), {48000, 1, 32, true}, {16384}},
  };
  for (auto& c : cases) {
    auto got = audio::downmixToMono16(c.in, c.fmt);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(samples(*got), c.want) << c.name;
  }
}

// A float buffer ending inside a frame is an error: three stereo floats are 12 bytes, one and a
// half frames of 8. Sixteen-bit audio is refused for an odd byte count, while a leftover whole
// sample is merely dropped, as the test above shows.
TEST(Downmix, RejectsBadChannelCountsAndBrokenFrames) {
  struct Case {
    std::vector<uint8_t> in;
    audio::SourceFormat fmt;
    const char* want;
  };
  Case cases[] = {
      {pcmOf({1, 2}), {16000, 0, 16, false}, "invalid channel count 0"},
      {pcmOf({1, 2}), {16000, -1, 32, true}, "invalid channel count -1"},
      {{1, 2, 3}, {16000, 2, 16, false}, "odd PCM byte length 3"},
      {floats({1, 2, 3}), {48000, 2, 32, true}, "float PCM byte length 12 is not divisible by frame size 8"},
      {{1, 2, 3}, {16000, 1, 24, false}, "unsupported sample format: 24 bits per sample"},
  };
  for (auto& c : cases) {
    auto got = audio::downmixToMono16(c.in, c.fmt);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The step is three input samples. Position 9 falls on the last sample of the first buffer, which
// has no right neighbour yet, so it is put out with the next buffer.
TEST(LinearResampler, DownsamplesByPickingAndUpsamplesByInterpolating) {
  audio::LinearResampler down({48000, 1, 16, false}, 16000);
  EXPECT_THAT(samples(down.process(pcmOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))), ElementsAre(0, 3, 6));
  EXPECT_THAT(samples(down.process(pcmOf({10, 11, 12, 13}))), ElementsAre(9, 12)) << "position carried across buffers";

  // The step is half an input sample: 150.5 between 100 and 201 rounds to 151, and 201 itself is
  // held back until more input arrives.
  audio::LinearResampler up({8000, 1, 16, false}, 16000);
  EXPECT_THAT(samples(up.process(pcmOf({0, 100, 201}))), ElementsAre(0, 50, 100, 151));
  // The last input sample of one buffer is the left neighbour of the next buffer's first.
  EXPECT_THAT(samples(up.process(pcmOf({-1, -3}))), ElementsAre(201, 100, -1, -2));

  audio::LinearResampler half({8000, 1, 16, false}, 16000);
  EXPECT_THAT(samples(half.process(pcmOf({0, 1, -1, -2}))), ElementsAre(0, 1, 1, 0, -1, -2))
      << "halves round away from zero";
}

// Each channel is interpolated against its own neighbour in the next frame: left goes 0 to 1 and
// gives 0.5, right goes 1 to -1 and gives 0. The last frame is held back, so two frames come out.
TEST(LinearResampler, KeepsChannelsAndFloatSamples) {
  audio::LinearResampler r({8000, 2, 32, true}, 16000);
  auto out = r.process(floats({0.0f, 1.0f, 1.0f, -1.0f}));
  ASSERT_EQ(out.size(), 2u * 2 * 4);
  std::vector<float> got(4);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_THAT(got, ElementsAre(0.0f, 1.0f, 0.5f, 0.0f));
}

// One converter gets the signal whole, the other in uneven pieces, the first a single sample with
// no neighbour to interpolate towards. Lost or repeated samples at a seam would change the output
// count or shift the ramp.
TEST(LinearResampler, BufferBoundariesDoNotChangeTheOutput) {
  std::vector<int16_t> signal;
  for (int i = 0; i < 4410; ++i) signal.push_back(static_cast<int16_t>((i * 37) % 20000 - 10000));
  Chunk all(signal.size() * 2);
  for (std::size_t i = 0; i < signal.size(); ++i) audio::putSample(all, i, signal[i]);

  for (int inRate : {48000, 44100, 8000}) {
    audio::LinearResampler whole({inRate, 1, 16, false}, 16000), pieces({inRate, 1, 16, false}, 16000);
    auto want = samples(whole.process(all));
    std::vector<int16_t> got;
    const std::size_t sizes[] = {1, 2, 3, 441, 1000, 7};
    for (std::size_t at = 0, k = 0; at < all.size(); ++k) {
      // Sizes are in samples, so doubling them keeps every cut on a sample boundary; the minimum
      // trims the last piece.
      std::size_t n = std::min(sizes[k % 6] * 2, all.size() - at);
      auto s = samples(pieces.process(std::span(all).subspan(at, n)));
      got.insert(got.end(), s.begin(), s.end());
      at += n;
    }
    // Counts must agree exactly, while values may differ by one rounding step.
    ASSERT_EQ(got.size(), want.size()) << inRate;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << inRate << " at " << i;
  }
}
