// Capturers: one input turned into 3200-byte mono chunks (streamCapturer), and
// system audio plus microphone mixed frame by frame in step (CombinedCapturer).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/capture_source.hpp"
#include "audio/capture_times.hpp"
#include "audio/pcm.hpp"
#include "core/bounded_queue.hpp"
#include "core/clock.hpp"

namespace audio {

using ChunkQueue = core::BoundedQueue<Chunk>;

// Where a capturer delivers its chunks.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // `captured`: when the chunk's first sample was captured. Blocks while the receiver
  // is full; fails when the context ends or the receiver is closed.
  virtual core::Status push(const core::Context& ctx, Chunk chunk, CaptureTime captured) = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Pushes chunks until cancelled (no error) or until capture fails (the error).
  // Never closes `out`.
  core::Status Run(const core::Context& ctx, ChunkQueue& out);
  virtual core::Status Run(const core::Context& ctx, ChunkSink& out) = 0;
};

using SourceFactory = std::function<core::Result<std::unique_ptr<CaptureSource>>(const core::Context&)>;
using LevelCallback = std::function<void(double level)>;
using LevelsCallback = std::function<void(double systemLevel, double micLevel)>;

// One input: builds its source, converts it to `sampleRate`, down-mixes to mono
// 16-bit and cuts the stream into kChunkBytes chunks, each with its capture time.
// Audio the way lost (see CaptureTimes) is handed over as silence.
class streamCapturer : public Capturer {
 public:
  using Capturer::Run;
  core::Status Run(const core::Context& ctx, ChunkSink& out) override;

  std::string label;  // "system" or "microphone"
  SourceFactory build;
  int sampleRate = kSessionSampleRate;
  LevelCallback onLevel;
};

// System audio plus microphone, mixed into one chunk per 100 ms of capture time:
// a frame goes out as soon as both inputs have delivered it, so a backlog (after
// the process was stopped) is worked off at once and the inputs stay in step; an
// input that delivers nothing is waited for a while, then mixed as silence.
class CombinedCapturer : public Capturer {
 public:
  using Capturer::Run;
  core::Status Run(const core::Context& ctx, ChunkSink& out) override;

  std::shared_ptr<Capturer> System;
  std::shared_ptr<Capturer> Mic;
  const std::atomic<bool>* MicMuted = nullptr;  // owned by the application; null: never muted
  double MicGain = 1;
  LevelsCallback OnLevels;
  // Owned by the application, read on every tick; null: never reduce.
  const std::atomic<bool>* ReduceEcho = nullptr;
  // Called once per run when the microphone is found to hear the system audio.
  std::function<void()> OnEchoHeard;
  core::Clock* clock = &core::systemClock();  // paces the ticks
  std::function<CaptureTime()> captureClock = [] { return CaptureClock::now(); };
  // Set while an input is known to be gone (its device lost or silent): the mix goes
  // on without waiting for it. Null: an input is always waited for.
  std::shared_ptr<const std::atomic<bool>> SystemAbsent, MicAbsent;
};

// How an input of a session stands, as the researcher is told.
enum class InputCondition {
  Delivering,  // back after Lost or Silent
  Lost,        // its device is gone, or capture failed
  Silent,      // opened, but no audio arrives
};
using InputConditionCallback = std::function<void(InputCondition)>;

// An input whose device may go and come back: when its capture fails, stops, or
// delivers nothing for `stallAfter`, the listener hears Lost or Silent and the input
// is opened again every `retryEvery` until it delivers (Delivering). Run ends only
// with the context, so a mix goes on with what is left.
class ReopeningInput : public Capturer {
 public:
  using Capturer::Run;
  core::Status Run(const core::Context& ctx, ChunkSink& out) override;

  std::shared_ptr<Capturer> input;
  std::string label;
  InputConditionCallback onCondition;  // optional; called on the input's task
  std::chrono::milliseconds stallAfter{5000};
  std::chrono::milliseconds retryEvery{1000};
  core::Clock* clock = &core::systemClock();
};

struct SessionCapturerOptions {
  std::string systemSource;
  std::string micSource;  // empty: system audio only
  int sampleRate = kSessionSampleRate;
  const std::atomic<bool>* micMuted = nullptr;
  LevelsCallback onLevels;
  double micGain = 1;  // 0 or less becomes 4
  const std::atomic<bool>* reduceEcho = nullptr;
  std::function<void()> onEchoHeard;
  // Set: each input is a ReopeningInput reporting here with its label ("system" or
  // "microphone"), and Run carries on whatever happens to the devices. Unset: an
  // input's failure ends it (system audio) or silences it for the run (microphone).
  std::function<void(std::string_view label, InputCondition)> onInputCondition;
  std::chrono::milliseconds stallAfter{5000};  // for the reopening inputs
};

// The capturer of a session: system only when no microphone is named, else combined.
std::unique_ptr<Capturer> NewSessionCapturer(SessionCapturerOptions opts, CaptureFacility& facility);
std::unique_ptr<Capturer> NewSessionCapturer(SessionCapturerOptions opts);

// Source factories for the setting names: the default aliases open the defaults.
SourceFactory systemSourceFactory(CaptureFacility& facility, std::string name);
SourceFactory micSourceFactory(CaptureFacility& facility, std::string name);

// The platform's capture facility (PulseAudio).
CaptureFacility& defaultCaptureFacility();

}  // namespace audio
