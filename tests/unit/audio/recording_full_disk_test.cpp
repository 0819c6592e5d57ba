// Recorders and the join of a call's runs on a small tmpfs that fills up: audio the
// disk refuses waits in memory and reaches the file in order once space returns,
// and finishing a call needs no more free space than its largest run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "audio/pcm.hpp"
#include "audio/recorder.hpp"
#include "audio/recording_segments.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "small_disk.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSecond = 32000;  // bytes of one second at 16 kHz

// One second of PCM: a 440 Hz tone for odd seconds, silence for even ones, so the
// order of the seconds shows in the file.
std::vector<uint8_t> second(int n) {
  std::vector<uint8_t> v(kSecond);
  if (n % 2 == 1)
    for (std::size_t i = 0; i < kSecond / 2; ++i) {
      auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
      std::memcpy(&v[2 * i], &s, 2);
    }
  return v;
}

// Writes seconds [from, to) in 100 ms chunks at a tenth of the live pace.
void writeSeconds(audio::SessionRecorder& rec, int from, int to) {
  for (int n = from; n < to; ++n) {
    auto pcm = second(n);
    for (std::size_t at = 0; at < pcm.size(); at += kSecond / 10) {
      ASSERT_TRUE(rec.Write(std::span(pcm).subspan(at, kSecond / 10)));
      std::this_thread::sleep_for(10ms);
    }
  }
}

std::vector<uint8_t> decode(const std::string& path) {
  auto r = core::runCapture(core::Context(), {"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
  EXPECT_TRUE(r && r->status.success()) << "ffmpeg could not decode " << path;
  return r ? std::vector<uint8_t>(r->out.begin(), r->out.end()) : std::vector<uint8_t>{};
}

// Which seconds of the file hold the tone ("1" per second) or silence ("0").
std::string secondsHeard(const std::vector<uint8_t>& pcm) {
  std::string out;
  for (std::size_t at = 0; at + kSecond <= pcm.size() + kSecond / 10; at += kSecond) {
    auto n = std::min(kSecond, pcm.size() - at);
    // The middle of each second, away from the encoder's seams.
    out += audio::Level(std::span(pcm).subspan(at + n / 4, n / 2)) > 0.05 ? '1' : '0';
  }
  return out;
}

class RecordingFullDisk : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<testsupport::SmallDisk>(tmp_.file("disk"), "4m");
    if (!disk_->problem().empty()) GTEST_SKIP() << disk_->problem();
  }
  void TearDown() override { disk_.reset(); }
  std::string file(const std::string& name) { return tmp_.file("disk/" + name); }

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::SmallDisk> disk_;
};

TEST_F(RecordingFullDisk, AudioTheDiskRefusesIsWrittenInOrderOnceSpaceReturns) {
  for (auto ext : {".wav", ".ogg"}) {
    SCOPED_TRACE(ext);
    auto path = file(std::string("call_1") + ext);
    auto rec = audio::OpenRecorderByExtension(path, 16000).value();
    writeSeconds(*rec, 0, 2);
    disk_->fill();
    writeSeconds(*rec, 2, 6);
    EXPECT_EQ(rec->WriteState().writes, audio::RecordingWrites::Holding);
    ASSERT_TRUE(rec->WriteState().err);
    EXPECT_THAT(rec->WriteState().err->message(), testing::HasSubstr("no space left on device"));
    disk_->release();
    writeSeconds(*rec, 6, 9);
    EXPECT_EQ(rec->WriteState().writes, audio::RecordingWrites::Flowing) << "written again before the end";
    EXPECT_DOUBLE_EQ(rec->AudioSeconds(), 9.0);
    ASSERT_TRUE(rec->Close());
    EXPECT_EQ(secondsHeard(decode(path)), "010101010") << "every second, in its place";
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(RecordingFullDisk, PastTheBoundLostAudioKeepsItsPlaceAsSilence) {
  auto path = file("call_2.wav");
  auto rec = audio::WAVRecorder::Open(path, 16000, 2).value();
  writeSeconds(*rec, 0, 2);
  disk_->fill();
  writeSeconds(*rec, 2, 4);
  EXPECT_EQ(rec->WriteState().writes, audio::RecordingWrites::Holding);
  writeSeconds(*rec, 4, 6);
  EXPECT_EQ(rec->WriteState().writes, audio::RecordingWrites::Losing);
  disk_->release();
  writeSeconds(*rec, 6, 8);
  ASSERT_TRUE(rec->Close());
  // Seconds 2 and 3 were held; 4 and 5 (tone in 5) were lost and are silence of their length.
  EXPECT_EQ(secondsHeard(decode(path)), "01010001");
}

TEST_F(RecordingFullDisk, ClosingWhileTheDiskIsStillFullSaysWhatWasNotWritten) {
  for (auto ext : {".wav", ".ogg"}) {
    SCOPED_TRACE(ext);
    auto path = file(std::string("call_3") + ext);
    auto rec = audio::OpenRecorderByExtension(path, 16000).value();
    writeSeconds(*rec, 0, 1);
    disk_->fill();
    writeSeconds(*rec, 1, 4);
    auto st = rec->Close();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), testing::MatchesRegex(".*bytes of the recording could not be written: write .*call_3\\" +
                                                            std::string(ext) + ": no space left on device"));
    disk_->release();
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// Three runs joined with less free space than the recording, but more than its
// largest run: one run is renamed, several are appended in place, each removed once
// it is in. With less than that the join fails, and the runs left join later.
TEST_F(RecordingFullDisk, JoiningNeedsNoMoreSpaceThanTheLargestRun) {
  struct Case {
    const char* ext;
    std::vector<int> runSeconds;
  } cases[] = {{".wav", {20}}, {".wav", {12, 20, 8}}, {".ogg", {12, 20, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " runs: " + std::to_string(c.runSeconds.size()));
    std::vector<std::string> runs;
    int64_t largest = 0, total = 0;
    int n = 0;
    std::string want;
    for (std::size_t r = 0; r < c.runSeconds.size(); ++r) {
      runs.push_back(file("call_5.run" + std::to_string(r + 1) + c.ext));
      auto rec = audio::OpenRecorderByExtension(runs.back(), 16000).value();
      for (int end = n + c.runSeconds[r]; n < end; ++n) {
        ASSERT_TRUE(rec->Write(second(n)));
        want += n % 2 ? '1' : '0';
      }
      ASSERT_TRUE(rec->Close());
      auto size = static_cast<int64_t>(core::readFile(runs.back())->size());
      largest = std::max(largest, size);
      total += size;
    }
    auto out = file(std::string("call_5") + c.ext);
    if (runs.size() > 1) {
      // Too little space for the middle run: the first append goes in, the second fails.
      disk_->fill(largest / 2);
      auto failed = audio::JoinRecordingSegments(runs, out);
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error().message(),
                  testing::MatchesRegex("append call_5\\.run2\\" + std::string(c.ext) + " to call_5\\.run1\\" + c.ext +
                                        ": write .*call_5\\.run1\\" + c.ext + ": no space left on device"));
      EXPECT_FALSE(core::fileExists(out));
      auto left = audio::ListRecordingSegments(disk_->path(), 5).value();
      ASSERT_EQ(left.size(), runs.size()) << "every run is still there, unchanged";
      disk_->release();
    }
    // One run needs no space at all (it is renamed); several need room for the largest.
    disk_->fill(runs.size() == 1 ? 0 : largest + 16 * 1024);
    ASSERT_LT(disk_->freeBytes(), total) << "a copy of the recording would not fit";
    auto joined = audio::JoinRecordingSegments(runs, out);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_NEAR(*joined, n * 1000, 150);
    for (const auto& r : runs) EXPECT_FALSE(core::fileExists(r)) << r << " is in the joined file";
    EXPECT_EQ(secondsHeard(decode(out)), want);
    disk_->release();
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }
}

// A join cut off mid-append by a crash leaves a note: with the appended run still
// there the first run is cut back to what it was; with the run gone it was in.
TEST_F(RecordingFullDisk, AJoinCutOffByACrashIsSettledBeforeTheRunsAreUsed) {
  for (bool partGone : {false, true}) {
    SCOPED_TRACE(partGone ? "appended run removed" : "appended run still there");
    auto first = file("call_6.run1.wav"), second = file("call_6.run2.wav");
    for (auto* path : {&first, &second}) {
      auto rec = audio::WAVRecorder::Open(*path, 16000).value();
      ASSERT_TRUE(rec->Write(std::vector<uint8_t>(kSecond, 1)));
      ASSERT_TRUE(rec->Close());
    }
    {
      // What the crash left: the first run grown by half of the second.
      auto grown = audio::WAVRecorder::Open(first, 16000).value();
      ASSERT_TRUE(grown->Write(std::vector<uint8_t>(kSecond + kSecond / 2, 1)));
      ASSERT_TRUE(grown->Close());
    }
    tmp_.write("disk/call_6.run1.wav.append", std::to_string(44 + kSecond) + "\ncall_6.run2.wav\n");
    if (partGone) ::unlink(second.c_str());
    auto runs = audio::ListRecordingSegments(disk_->path(), 6).value();
    EXPECT_EQ(runs.size(), partGone ? 1u : 2u);
    EXPECT_EQ(*audio::RecordingDurationMs(first), partGone ? 1500 : 1000);
    EXPECT_FALSE(core::fileExists(first + ".append"));
    ::unlink(first.c_str());
    ::unlink(second.c_str());
  }
}

}  // namespace
