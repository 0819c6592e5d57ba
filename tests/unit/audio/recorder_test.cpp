// WAV and Ogg recorders, the backend cache with PATH changes, and the player choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "audio/playback.hpp"
#include "audio/recorder.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "temp_dir.hpp"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::EnvGuard;
using testsupport::TempDir;

namespace {

// Copies the bytes in host order, which matches the little-endian fields of a WAV header on a
// little-endian machine. The offset need not be aligned.
uint32_t u32At(const std::string& s, std::size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}
uint16_t u16At(const std::string& s, std::size_t off) {
  uint16_t v;
  std::memcpy(&v, s.data() + off, 2);
  return v;
}

// An executable shell script at dir/name.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  // The interpreter line, together with the execute permission set below, lets the path be started
  // directly as a program.
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A directory that holds links to the given real programs, to stand in for PATH.
std::string binDir(const TempDir& dir, std::initializer_list<const char*> programs) {
  // Programs are looked up through the current PATH, so this has to run before a test points PATH
  // at the new directory.
  auto bin = dir.file("bin");
  core::makeDirs(bin).value();
  for (auto p : programs) {
    auto real = core::lookPath(p).value();
    ::symlink(real.c_str(), (bin + "/" + p).c_str());
  }
  return bin;
}

// Since 13 is odd, the bytes run through all 256 values before repeating. A lost 3200-byte chunk
// would move the pattern by half a period, so a byte comparison notices it.
std::vector<uint8_t> tone(std::size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 13) & 0xff);
  return v;
}

}  // namespace

// 32000 bytes of 16-bit mono at 16000 Hz last one second. The RIFF size at offset 4 leaves out its
// own first eight bytes, 32044 - 8 = 32036, while the data size at offset 40 counts samples' bytes
// alone.
TEST(WAVRecorder, HeaderDescribesTheDataWritten) {
  TempDir dir;
  auto path = dir.file("call_1.wav");
  auto rec = audio::WAVRecorder::Open(path, 16000).value();
  auto pcm = tone(32000);
  for (std::size_t at = 0; at < pcm.size(); at += 3200)
    EXPECT_EQ(rec->Write(std::span(pcm).subspan(at, 3200)).value(), 3200u);
  EXPECT_DOUBLE_EQ(rec->AudioSeconds(), 1.0);
  ASSERT_TRUE(rec->Close());
  EXPECT_DOUBLE_EQ(rec->AudioSeconds(), 1.0) << "the duration stays after Close";
  EXPECT_EQ(rec->Format(), "wav");

  auto file = core::readFile(path).value();
  ASSERT_EQ(file.size(), 32044u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32At(file, 4), 32036u);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32At(file, 16), 16u);
  EXPECT_EQ(u16At(file, 20), 1) << "PCM";
  EXPECT_EQ(u16At(file, 22), 1) << "mono";
  EXPECT_EQ(u32At(file, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes. The next two fields are the bytes per frame and
  // the bits per sample.
  EXPECT_EQ(u32At(file, 28), 32000u);
  EXPECT_EQ(u16At(file, 32), 2);
  EXPECT_EQ(u16At(file, 34), 16);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(u32At(file, 40), 32000u);
  EXPECT_EQ(0, std::memcmp(file.data() + 44, pcm.data(), pcm.size()));
}

// Without audio the file is just the header: a RIFF size of 44 - 8 = 36 and a data size of 0.
TEST(WAVRecorder, ClosedWithoutWritesLeavesAnEmptyValidFile) {
  TempDir dir;
  auto path = dir.file("empty.wav");
  auto rec = audio::WAVRecorder::Open(path, 16000).value();
  ASSERT_TRUE(rec->Close());
  auto file = core::readFile(path).value();
  ASSERT_EQ(file.size(), 44u);
  EXPECT_EQ(file, audio::wavHeader(16000, 0));
  EXPECT_EQ(u32At(file, 4), 36u);
  EXPECT_EQ(rec->AudioSeconds(), 0);
}

// The first path lies in an existing directory, so the zero rate alone is to blame. The second
// shows that Open does not create missing parent directories.
TEST(WAVRecorder, OpenFailures) {
  TempDir dir;
  EXPECT_EQ(audio::WAVRecorder::Open(dir.file("x.wav"), 0).error().message(), "sample rate must be positive");
  auto missing = dir.file("no/such/dir/x.wav");
  EXPECT_EQ(audio::WAVRecorder::Open(missing, 16000).error().message(),
            "create wav file: open " + missing + ": no such file or directory");
}

// Both recorders: Close twice is fine and Write after Close is the closed error.
TEST(SessionRecorders, CloseTwiceThenWriteGivesRecorderClosed) {
  TempDir dir;
  // Held through the common interface, so both recorders must pass the very same calls.
  std::vector<std::unique_ptr<audio::SessionRecorder>> recs;
  recs.push_back(audio::WAVRecorder::Open(dir.file("a.wav"), 16000).value());
  recs.push_back(audio::OggRecorder::Open(dir.file("a.ogg"), 16000, "").value());
  for (auto& rec : recs) {
    ASSERT_TRUE(rec->Write(tone(3200)));
    ASSERT_TRUE(rec->Close()) << rec->Format();
    EXPECT_TRUE(rec->Close()) << rec->Format();
    auto w = rec->Write(tone(3200));
    ASSERT_FALSE(w) << rec->Format();
    EXPECT_TRUE(errors::is(w.error(), audio::ErrRecorderClosed()));
    EXPECT_EQ(w.error().message(), "recorder closed");
    // 3200 bytes are 0.1 s; the refused second write must not add to the duration.
    EXPECT_DOUBLE_EQ(rec->AudioSeconds(), 0.1) << rec->Format();
  }
  EXPECT_EQ(audio::OggRecorder::Open(dir.file("b.ogg"), -1, "").error().message(), "sample rate must be positive");
}

// A shell script stands in for the encoder. It saves its arguments one per line, copies its input
// to a file and then prints a word. Its cat ends only at end of input, so the word appears only
// once Close has closed the pipe, and the files can be compared only because Close also waits for
// the script to finish.
TEST(OggRecorder, PipesRawPcmIntoTheEncoderWithTheFixedArgumentsAndItsOutputIntoTheFile) {
  TempDir dir;
  auto fake = script(dir, "ffmpeg",
                     "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncat > \"$(dirname \"$0\")/pcm\"\necho encoded");
  auto out = dir.file("call_7.ogg");
  auto rec = audio::OggRecorder::Open(out, 16000, fake).value();
  auto pcm = tone(6400);
  ASSERT_EQ(rec->Write(pcm).value(), 6400u);
  EXPECT_DOUBLE_EQ(rec->AudioSeconds(), 0.2);
  ASSERT_TRUE(rec->Close());

  // Options before -i describe the input: raw PCM has no header, so format, rate and channel count
  // must be stated. Those after it choose Opus for voice; flushing each packet and cutting pages
  // at 250000 microseconds keep the file close behind the live audio.
  auto args = core::readFile(dir.file("args")).value();
  EXPECT_EQ(args,
            "-loglevel\nerror\n-probesize\n32\n-analyzeduration\n0\n-f\ns16le\n-ar\n16000\n-ac\n1\n-i\npipe:0\n"
            "-c:a\nlibopus\n-application\nvoip\n-b:a\n24k\n-flush_packets\n1\n-page_duration\n250000\n-f\nogg\npipe:1\n");
  auto got = core::readFile(dir.file("pcm")).value();
  EXPECT_EQ(got, std::string(pcm.begin(), pcm.end())) << "Close waits until the encoder has read everything";
  EXPECT_EQ(core::readFile(out).value(), "encoded\n") << "and until its output is in the file";
}

// The script closes its input and exits with status 3, giving two separate failures: Write sees
// the broken pipe, and Close reports the exit status.
TEST(OggRecorder, EncoderFailuresReachWriteAndClose) {
  TempDir dir;
  auto quits = script(dir, "ffmpeg", "exec 0<&-; exit 3");
  auto rec = audio::OggRecorder::Open(dir.file("x.ogg"), 16000, quits).value();
  // Once the encoder has gone, writes fail with the pipe's error instead of killing us.
  core::Status last;
  // The first writes may still succeed, because the pipe buffers data and the script needs time to
  // start and quit. The loop therefore repeats large writes until one fails, with a limit so that
  // it cannot run forever.
  for (int i = 0; i < 200 && last; ++i) {
    auto w = rec->Write(tone(64 * 1024));
    if (!w) last = core::fail(w.error());
  }
  ASSERT_FALSE(last);
  EXPECT_THAT(last.error().message(), testing::HasSubstr("broken pipe"));
  auto st = rec->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ffmpeg exit: exit status 3");

  EnvGuard env;
  // This directory was not created, so the lookup finds no program.
  env.set("PATH", dir.file("empty"));
  EXPECT_THAT(audio::OggRecorder::Open(dir.file("y.ogg"), 16000, "").error().message(),
              testing::StartsWith("ffmpeg not found: exec: \"ffmpeg\""));
}

// Twenty chunks of 3200 bytes are 64000 bytes, or two seconds; the tolerance of 0.05 s leaves room
// for the codec's own framing.
TEST(OggRecorder, RealEncoderWritesOggOpusOfTheRightLength) {
  TempDir dir;
  auto out = dir.file("call_9.ogg");
  auto rec = audio::OggRecorder::Open(out, 16000, "").value();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rec->Write(tone(3200)));
  ASSERT_TRUE(rec->Close());
  auto probe = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries",
                                                  "format=format_name,duration:stream=codec_name", "-of",
                                                  "default=noprint_wrappers=1", out})
                   .value();
  EXPECT_THAT(probe.out, testing::HasSubstr("codec_name=opus"));
  EXPECT_THAT(probe.out, testing::HasSubstr("format_name=ogg"));
  auto at = probe.out.find("duration=");
  // The search must have succeeded before the offset is used: adding 9, the length of "duration=",
  // to npos would wrap round to 8 and parse unrelated text.
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(probe.out.substr(at + 9)), 2.0, 0.05);
}

// The detected backend is cached for the whole process. Resetting before each test discards what
// earlier code detected, and resetting afterwards keeps a result found under a temporary PATH from
// reaching other tests.
class RecordingBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { audio::ResetRecordingBackendCache(); }
  void TearDown() override { audio::ResetRecordingBackendCache(); }
  TempDir dir;
  EnvGuard env;
};

// One directory passes through three states: empty, with ffprobe, then with ffmpeg as well. After
// each link is added, detection is first repeated without a reset and must still give the old
// answer.
TEST_F(RecordingBackendTest, DetectionIsCachedUntilReset) {
  auto bin = dir.file("bin");
  core::makeDirs(bin).value();
  // From here on PATH holds just this directory, which is why the real programs are linked below
  // by absolute path.
  env.set("PATH", bin);
  auto wav = audio::DetectRecordingBackend();
  EXPECT_EQ(wav.Format, "wav");
  EXPECT_EQ(wav.Extension, ".wav");
  EXPECT_EQ(wav.FFmpegPath, "");
  EXPECT_FALSE(wav.HasFFmpeg);
  EXPECT_FALSE(wav.HasFFprobe);
  EXPECT_EQ(wav.Reason, "ffmpeg not found — recording WAV (PCM)");
  EXPECT_EQ(wav.DisplayName, "WAV (PCM)");
  // File names take their extension from the detected backend, so this one changes to .ogg once
  // ffmpeg is detected.
  EXPECT_EQ(audio::RecordingFileName(12), "call_12.wav");

  ::symlink(core::lookPath("/usr/bin/ffprobe").value().c_str(), (bin + "/ffprobe").c_str());
  EXPECT_EQ(audio::DetectRecordingBackend().Reason, "ffmpeg not found — recording WAV (PCM)") << "cached";
  audio::ResetRecordingBackendCache();
  auto probeOnly = audio::DetectRecordingBackend();
  // Having ffprobe alone changes the reason given but not the format, since it cannot encode.
  EXPECT_TRUE(probeOnly.HasFFprobe);
  EXPECT_EQ(probeOnly.Reason, "ffprobe found but ffmpeg missing — recording WAV (PCM); install ffmpeg for OGG");

  ::symlink(core::lookPath("/usr/bin/ffmpeg").value().c_str(), (bin + "/ffmpeg").c_str());
  EXPECT_EQ(audio::DetectRecordingBackend().Format, "wav") << "installing ffmpeg needs a reset to count";
  audio::ResetRecordingBackendCache();
  auto ogg = audio::DetectRecordingBackend();
  EXPECT_EQ(ogg.Format, "ogg");
  EXPECT_EQ(ogg.Extension, ".ogg");
  EXPECT_EQ(ogg.FFmpegPath, bin + "/ffmpeg");
  EXPECT_TRUE(ogg.HasFFmpeg);
  EXPECT_EQ(ogg.Reason, "ffmpeg found — recording OGG (Opus)");
  EXPECT_EQ(ogg.DisplayName, "OGG (Opus)");
  EXPECT_EQ(audio::RecordingFileName(12), "call_12.ogg");
  EXPECT_EQ(audio::SoundCheckFileName(1700000000), "soundcheck_1700000000.ogg");
  // The whole text is compared, so the spelling and order of the keys count too. The raw strings
  // need the js delimiter because "(Opus)" followed by a quote would end a plain raw string.
  EXPECT_EQ(core::Json(ogg).dump(),
            R"js({"format":"ogg","extension":".ogg","ffmpegPath":")js" + bin +
                R"js(/ffmpeg","hasFfmpeg":true,"hasFfprobe":true,"reason":"ffmpeg found — recording OGG (Opus)","displayName":"OGG (Opus)"})js");
}

// The path must fit the detected backend; a wrong extension is refused, not replaced. Letter case
// does not matter, as .OGG and .Wav are accepted.
TEST_F(RecordingBackendTest, OpenSessionRecorderRequiresTheBackendsExtension) {
  // ffmpeg alone is enough for the Ogg backend. The links are made while the argument is
  // evaluated, before PATH changes.
  env.set("PATH", binDir(dir, {"ffmpeg"}));
  auto wrong = audio::OpenSessionRecorder(dir.file("call_3.wav"), 16000);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ogg backend requires .ogg path, got \"" + dir.file("call_3.wav") + "\"");
  auto upper = audio::OpenSessionRecorder(dir.file("call_3.OGG"), 16000);
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ((*upper)->Format(), "ogg");
  ASSERT_TRUE((*upper)->Close());

  env.set("PATH", dir.file("nothing"));
  // Without this reset the cached Ogg backend would still be used and would accept the .ogg path
  // below.
  audio::ResetRecordingBackendCache();
  auto ogg = audio::OpenSessionRecorder(dir.file("call_4.ogg"), 16000);
  ASSERT_FALSE(ogg);
  EXPECT_EQ(ogg.error().message(), "wav backend requires .wav path, got \"" + dir.file("call_4.ogg") + "\"");
  auto wav = audio::OpenSessionRecorder(dir.file("call_4.Wav"), 16000);
  ASSERT_TRUE(wav);
  EXPECT_EQ((*wav)->Format(), "wav");
}

// The files hold no real audio: the choice rests on the extension and on the players found in
// PATH. The players are scripts that exit at once, so starting one does no harm.
TEST(PlayRecording, PicksAfplayForWavAndOggThenFfplay) {
  TempDir dir;
  EnvGuard env;
  auto wav = dir.write("soundcheck_1.wav", "x");
  auto mp3 = dir.write("soundcheck_1.mp3", "x");

  auto missing = audio::PlayRecording(dir.file("gone.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sound check recording missing: stat " + dir.file("gone.wav") + ": no such file or directory");

  env.set("PATH", dir.file("empty"));
  EXPECT_EQ(audio::PlayRecording(wav).error().message(), "no audio player found (afplay or ffplay)");

  auto bin = dir.file("bin");
  auto ffplay = script(dir, "bin/ffplay", "exit 0");
  env.set("PATH", bin);
  // Without -nodisp and -autoexit, ffplay would open a window and stay running after the sound
  // ends.
  EXPECT_THAT(audio::PlayRecording(wav).value().argv,
              ElementsAre(ffplay, "-nodisp", "-autoexit", "-loglevel", "error", wav));

  // No reset is needed here: the player is looked up on each call, so the newly added afplay is
  // preferred for the same file.
  auto afplay = script(dir, "bin/afplay", "exit 0");
  EXPECT_THAT(audio::PlayRecording(wav).value().argv, ElementsAre(afplay, wav));
  EXPECT_THAT(audio::PlayRecording(mp3).value().argv,
              ElementsAre(ffplay, "-nodisp", "-autoexit", "-loglevel", "error", mp3))
      << "afplay only for .wav and .ogg";
}
