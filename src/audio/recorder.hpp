// Session recorders: the mixed PCM stream written as WAV, or as Ogg/Opus through
// an ffmpeg child process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <thread>

#include "audio/recording_file.hpp"
#include "core/error.hpp"
#include "core/process.hpp"

namespace audio {

// "recorder closed": Write after Close. Writers take it as the end of the recording.
const core::Error& ErrRecorderClosed();

class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // The bytes written, or the error (ErrRecorderClosed after Close).
  virtual core::Result<std::size_t> Write(std::span<const uint8_t> pcm) = 0;
  // Duration of the audio accepted so far; keeps its final value after Close.
  virtual double AudioSeconds() const = 0;
  // Finishes the file; a second Close does nothing.
  virtual core::Status Close() = 0;
  virtual std::string Format() const = 0;  // "ogg" or "wav"
  // Whether the audio reaches the file or waits in memory for disk space.
  virtual RecordingWriteState WriteState() const = 0;
};

// How much audio a recorder holds in memory while the disk refuses writes.
constexpr int kHeldAudioSeconds = 15 * 60;

// Mono 16-bit PCM behind a 44-byte RIFF header whose sizes are brought up to
// date after every second of audio and on Close. Audio the disk refuses is held
// (kHeldAudioSeconds, or `heldSeconds`) and written when space returns; audio past
// that becomes silence of its length, so the file keeps the session's time line.
class WAVRecorder final : public SessionRecorder {
 public:
  static core::Result<std::unique_ptr<WAVRecorder>> Open(const std::string& path, int sampleRate,
                                                         int heldSeconds = kHeldAudioSeconds);

  core::Result<std::size_t> Write(std::span<const uint8_t> pcm) override;
  double AudioSeconds() const override;
  core::Status Close() override;
  std::string Format() const override { return "wav"; }
  RecordingWriteState WriteState() const override;

 private:
  WAVRecorder(std::unique_ptr<RecordingFile> file, int sampleRate) : file_(std::move(file)), sampleRate_(sampleRate) {}
  mutable std::mutex mu_;
  std::unique_ptr<RecordingFile> file_;
  int sampleRate_;
  uint64_t acceptedBytes_ = 0;
  int64_t headerBytes_ = 0;  // the data size the file's header states
  bool closed_ = false;
};

// The 44-byte header of a mono 16-bit PCM WAV file holding `dataBytes` of samples.
std::string wavHeader(int sampleRate, uint32_t dataBytes);

// Raw PCM piped into `ffmpeg`, which encodes Opus in an Ogg container onto its
// standard output; the recorder writes that into the file. The encoder never
// meets a full disk: the pages the disk refuses are held (about kHeldAudioSeconds,
// or `heldSeconds`) and written when space returns.
class OggRecorder final : public SessionRecorder {
 public:
  // An empty ffmpegPath is looked up on the executable search path.
  static core::Result<std::unique_ptr<OggRecorder>> Open(const std::string& path, int sampleRate,
                                                         std::string ffmpegPath, int heldSeconds = kHeldAudioSeconds);
  ~OggRecorder() override;

  core::Result<std::size_t> Write(std::span<const uint8_t> pcm) override;
  double AudioSeconds() const override;
  core::Status Close() override;
  std::string Format() const override { return "ogg"; }
  RecordingWriteState WriteState() const override;

 private:
  OggRecorder(core::Process cmd, std::unique_ptr<RecordingFile> file, int sampleRate);
  void copyEncodedPages();

  mutable std::mutex mu_;  // the pipe into the encoder and the counts
  core::Process cmd_;
  int sampleRate_;
  uint64_t pcmBytes_ = 0;
  bool closed_ = false;
  mutable std::mutex fileMu_;
  std::unique_ptr<RecordingFile> file_;
  std::jthread pages_;  // copies the encoder's output into file_
};

// The encoder's arguments after the program name.
std::vector<std::string> oggEncoderArgs(int sampleRate);
// Bytes a second of the encoder's output takes, Ogg pages included (an upper estimate).
constexpr int kOggBytesPerSecond = 3200;

}  // namespace audio
