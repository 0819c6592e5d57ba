// A call's runs joined into its recording: every sample of every segment kept in
// order (also of a segment a crash cut short), nothing replaced before the joined
// file is checked, and the segment files found by their names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "audio/recorder.hpp"
#include "audio/recording_segments.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "temp_dir.hpp"

namespace {

constexpr std::size_t kChunk = 3200;  // 100 ms at 16 kHz

// `chunks` chunks whose samples count up from `from`, so any lost or repeated stretch shows.
std::vector<uint8_t> counting(int from, int chunks) {
  std::vector<uint8_t> v(kChunk * chunks);
  for (std::size_t i = 0; i < v.size() / 2; ++i) {
    auto s = static_cast<int16_t>((from + static_cast<int>(i)) % 30000);
    std::memcpy(&v[2 * i], &s, 2);
  }
  return v;
}

std::string record(const std::string& path, const std::vector<uint8_t>& pcm) {
  auto rec = audio::OpenRecorderByExtension(path, 16000);
  EXPECT_TRUE(rec) << rec.error().message();
  for (std::size_t at = 0; at < pcm.size(); at += kChunk)
    EXPECT_TRUE((*rec)->Write(std::span(pcm).subspan(at, std::min(kChunk, pcm.size() - at))));
  EXPECT_TRUE((*rec)->Close());
  return path;
}

std::string fileText(const std::string& path) { return core::readFile(path).value_or(""); }

TEST(RecordingSegments, WavRunsJoinSampleForSampleAlsoAfterACrash) {
  testsupport::TempDir tmp;
  auto first = counting(0, 12), second = counting(5000, 7), third = counting(9000, 3);
  auto a = record(tmp.file("call_4.run1.wav"), first);
  // A run cut off by a crash: its header was last brought up to date before the final chunks.
  auto b = record(tmp.file("call_4.run2.wav"), second);
  {
    auto bytes = fileText(b);
    auto stale = audio::wavHeader(16000, kChunk * 5);
    bytes.replace(0, stale.size(), stale);
    ASSERT_TRUE(tmp.write("call_4.run2.wav", bytes).size());
  }
  auto c = record(tmp.file("call_4.run3.wav"), third);
  EXPECT_EQ(*audio::RecordingDurationMs(b), 700) << "a crashed run counts by its bytes, not its header";
  auto out = tmp.write("call_4.wav", "an older file that the join replaces");

  auto joined = audio::JoinRecordingSegments({a, b, c}, out);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, 2200);
  std::string want = audio::wavHeader(16000, kChunk * 22);
  for (auto* part : {&first, &second, &third}) want.append(part->begin(), part->end());
  EXPECT_TRUE(fileText(out) == want) << "header and samples of all runs, in order";
  for (auto& seg : {a, b, c}) EXPECT_FALSE(core::fileExists(seg)) << "each segment goes once it is in the joined file";
  EXPECT_FALSE(core::fileExists(tmp.file("call_4.joining.wav")));
}

TEST(RecordingSegments, OggRunsJoinWithoutReencodingAndAnEmptyRunIsSkipped) {
  testsupport::TempDir tmp;
  auto a = record(tmp.file("call_9.run1.ogg"), counting(0, 33));
  auto empty = record(tmp.file("call_9.run2.ogg"), {});  // stopped before any audio came
  auto c = record(tmp.file("call_9.run3.ogg"), counting(100, 21));
  EXPECT_EQ(*audio::RecordingDurationMs(empty), 0);
  auto runsMs = *audio::RecordingDurationMs(a) + *audio::RecordingDurationMs(c);
  auto out = tmp.file("call_9.ogg");
  auto joined = audio::JoinRecordingSegments({a, empty, c}, out);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_NEAR(*joined, 5400, 80);
  EXPECT_NEAR(*audio::RecordingDurationMs(out), runsMs, 50);
}

TEST(RecordingSegments, AJoinThatCannotBeCheckedReplacesNothing) {
  testsupport::TempDir tmp;
  auto a = record(tmp.file("call_2.run1.ogg"), counting(0, 20));
  auto broken = tmp.write("call_2.run2.ogg", std::string(64 * 1024, 'x'));
  auto out = tmp.write("call_2.ogg", "kept");
  EXPECT_FALSE(audio::JoinRecordingSegments({a, broken}, out));
  EXPECT_EQ(fileText(out), "kept");
  EXPECT_TRUE(core::fileExists(a));
}

TEST(RecordingSegments, ListsOnlyTheCallsRunsInRunOrder) {
  testsupport::TempDir tmp;
  for (auto name : {"call_7.run10.ogg", "call_7.run2.ogg", "call_7.run1.OGG", "call_7.joining.ogg", "call_17.run1.ogg",
                    "call_7.run3.ogg.orphaned-1", "call_7.ogg", "call_7.run4.wav"})
    tmp.write(name, "");
  auto list = audio::ListRecordingSegments(tmp.path(), 7);
  ASSERT_TRUE(list);
  std::vector<int> runs;
  for (auto& s : *list) runs.push_back(s.run);
  EXPECT_THAT(runs, testing::ElementsAre(1, 2, 4, 10));
  EXPECT_TRUE(audio::ListRecordingSegments(tmp.file("missing"), 7)->empty());
  EXPECT_EQ(audio::RecordingSegmentName(7, 3, ".ogg"), "call_7.run3.ogg");
}

}  // namespace
