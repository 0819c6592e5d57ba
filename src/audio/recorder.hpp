// Session recorders: the mixed PCM stream written as WAV, or as Ogg/Opus through
// an ffmpeg child process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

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
};

// Mono 16-bit PCM behind a 44-byte RIFF header whose sizes are brought up to
// date after every second of audio and on Close.
class WAVRecorder final : public SessionRecorder {
 public:
  static core::Result<std::unique_ptr<WAVRecorder>> Open(const std::string& path, int sampleRate);
  ~WAVRecorder() override;

  core::Result<std::size_t> Write(std::span<const uint8_t> pcm) override;
  double AudioSeconds() const override;
  core::Status Close() override;
  std::string Format() const override { return "wav"; }

 private:
  WAVRecorder(int fd, int sampleRate) : fd_(fd), sampleRate_(sampleRate) {}
  mutable std::mutex mu_;
  int fd_;
  int sampleRate_;
  uint32_t dataBytes_ = 0;
  uint32_t headerBytes_ = 0;  // the data size the file's header states
  bool closed_ = false;
};

// The 44-byte header of a mono 16-bit PCM WAV file holding `dataBytes` of samples.
std::string wavHeader(int sampleRate, uint32_t dataBytes);

// Raw PCM piped into `ffmpeg`, which writes Opus in an Ogg container.
class OggRecorder final : public SessionRecorder {
 public:
  // An empty ffmpegPath is looked up on the executable search path.
  static core::Result<std::unique_ptr<OggRecorder>> Open(const std::string& path, int sampleRate,
                                                         std::string ffmpegPath);
  ~OggRecorder() override;

  core::Result<std::size_t> Write(std::span<const uint8_t> pcm) override;
  double AudioSeconds() const override;
  core::Status Close() override;
  std::string Format() const override { return "ogg"; }

 private:
  OggRecorder(core::Process cmd, int sampleRate) : cmd_(std::move(cmd)), sampleRate_(sampleRate) {}
  mutable std::mutex mu_;
  core::Process cmd_;
  int sampleRate_;
  uint64_t pcmBytes_ = 0;
  bool closed_ = false;
};

// The encoder's arguments after the program name.
std::vector<std::string> oggEncoderArgs(const std::string& outputPath, int sampleRate);

}  // namespace audio
