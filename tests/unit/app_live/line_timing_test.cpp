// Where lines land in the recording: the handed-over audio mapped back to the
// recording across catch-up drops and resumed runs, and the choice between word
// timings and the position reached when a turn first shows.
#include <gtest/gtest.h>

#include "app/line_timing.hpp"

namespace {

constexpr std::size_t kChunk = 3200;  // 100 ms at 16 kHz

TEST(SentAudioMap, MapsHandedOverAudioBackToTheRecordingAcrossGaps) {
  app::SentAudioMap map(16000);
  // A resumed call: this run starts 61.2 s into the recording. Ten chunks go over in
  // order, then the catch-up buffer drops 3 s and the next ten follow.
  for (int i = 0; i < 10; ++i) map.handedOver(kChunk, 61200 + 100.0 * i);
  for (int i = 0; i < 10; ++i) map.handedOver(kChunk, 65200 + 100.0 * i);
  struct Case {
    int64_t audioMs, want;
  } cases[] = {
      {0, 61200}, {450, 61650}, {999, 62199}, {1000, 65200}, {1500, 65700}, {1999, 66199},
      {5000, 66200},  // past what was handed over: the end of the last chunk
      {-20, 61200},
  };
  for (auto c : cases) EXPECT_EQ(map.recordingMs(c.audioMs), c.want) << c.audioMs;
}

TEST(SentAudioMap, AChunkTheRecordingLacksDoesNotShiftWhatFollows) {
  app::SentAudioMap map(16000);
  map.handedOver(kChunk, 0);
  map.handedOver(kChunk, 100);  // its write failed: the recording did not advance
  map.handedOver(kChunk, 100);
  EXPECT_EQ(map.recordingMs(0), 0);
  EXPECT_EQ(map.recordingMs(250), 150) << "the third chunk is recorded from 100 ms on";
}

stt::TranscriptEvent turn(const char* kind, int64_t wordStart, int64_t sentEnd) {
  stt::TranscriptEvent ev{kind, "text", "A"};
  ev.WordStartMs = wordStart;
  ev.SentEndMs = sentEnd;
  return ev;
}

TEST(TurnOffsets, WordTimingsWinElseTheTurnKeepsWhereItFirstShowed) {
  app::SentAudioMap map(16000);
  for (int i = 0; i < 100; ++i) map.handedOver(kChunk, 30000 + 100.0 * i);  // 10 s from 30 s on
  app::TurnOffsets turns(map);

  // Without word timings: the first partial fixes the line's place, the commit keeps it.
  EXPECT_EQ(turns.partial(turn("partial", -1, 1200)), 31200);
  EXPECT_EQ(turns.partial(turn("partial", -1, 1800)), 31200);
  EXPECT_EQ(turns.committed(turn("committed", -1, 2600)), 31200);
  // The next turn starts afresh; committed without partials it takes the commit's place.
  EXPECT_EQ(turns.committed(turn("committed", -1, 4000)), 34000);
  // Word timings are exact and win over a partial's place.
  EXPECT_EQ(turns.partial(turn("partial", -1, 5000)), 35000);
  EXPECT_EQ(turns.committed(turn("committed", 4700, 5900)), 34700);
  // A reconnection in the middle of a turn forgets where the broken stream had it.
  EXPECT_EQ(turns.partial(turn("partial", -1, 7000)), 37000);
  turns.restart();
  EXPECT_EQ(turns.committed(turn("committed", -1, 8000)), 38000);
}

}  // namespace
