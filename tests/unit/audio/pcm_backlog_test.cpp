// The catch-up buffer: what survives an overflow, one report per overflow
// episode, and the wake-up of a waiting reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/pcm_backlog.hpp"

namespace {

// A 3200-byte chunk whose first four bytes carry its number.
audio::Chunk numbered(uint32_t n) {
  audio::Chunk c(audio::kChunkBytes, 0);
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(n >> (8 * i));
  return c;
}
uint32_t numberOf(const audio::Chunk& c) {
  return c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
}

TEST(PCMBacklog, KeepsTheNewest1800AndReportsOncePerOverflowEpisode) {
  audio::PCMBacklog backlog;
  std::vector<uint32_t> reportedAt;
  for (uint32_t n = 0; n < 2500; ++n)
    if (backlog.push(numbered(n))) reportedAt.push_back(n);
  EXPECT_EQ(reportedAt, std::vector<uint32_t>{1800}) << "one report for 700 dropped chunks";
  EXPECT_EQ(backlog.size(), 1800u);

  core::Context ctx;
  EXPECT_EQ(numberOf(backlog.popWait(ctx)->pcm), 700u) << "the oldest 700 were dropped";
  // Room again: this push drops nothing and ends the episode; the next overflow is reported anew.
  EXPECT_FALSE(backlog.push(numbered(2500)));
  EXPECT_TRUE(backlog.push(numbered(2501)));
  EXPECT_FALSE(backlog.push(numbered(2502)));

  std::vector<uint32_t> rest;
  while (backlog.size() > 0) rest.push_back(numberOf(backlog.popWait(ctx)->pcm));
  ASSERT_EQ(rest.size(), 1800u);
  EXPECT_EQ(rest.front(), 703u);
  EXPECT_EQ(rest.back(), 2502u);
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
}

TEST(PCMBacklog, StoresACopyOfEachChunkWithItsPlaceInTheRecording) {
  audio::PCMBacklog backlog;
  audio::Chunk c = numbered(7);
  backlog.push(c, 61200);
  c[0] = 99;
  core::Context ctx;
  auto got = backlog.popWait(ctx);
  EXPECT_EQ(numberOf(got->pcm), 7u);
  EXPECT_EQ(got->recordingMs, 61200);
}

TEST(PCMBacklog, AWaitingReaderWakesForAPushAndForCancellation) {
  audio::PCMBacklog backlog;
  auto [ctx, cancel] = core::withCancel(core::Context());
  std::optional<audio::PlacedChunk> got;
  std::thread reader([&] { got = backlog.popWait(ctx); });
  backlog.push(numbered(42));
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(numberOf(got->pcm), 42u);

  std::optional<audio::PlacedChunk> none = audio::PlacedChunk{numbered(1)};
  std::thread waiting([&] { none = backlog.popWait(ctx); });
  cancel();
  waiting.join();
  EXPECT_FALSE(none) << "cancellation ends the wait with nothing";
}

}  // namespace
