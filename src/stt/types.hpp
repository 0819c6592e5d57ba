// Records shared by the speech-to-text client, the auto-tuner and the live
// pipeline: what the client reports, and the turn parameters that can change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bounded_queue.hpp"

namespace stt {

// What the streaming client reports: Kind is "ready", "partial" or "committed".
// Audio positions count ms of the audio the client took from its queue, from the
// first chunk on, over all its connections.
struct TranscriptEvent {
  std::string Kind;
  std::string Text;
  std::string Speaker;
  // Where the turn's first word starts, from the service's word timings; -1 without them.
  int64_t WordStartMs = -1;
  // The end of the audio sent on the connection when the message arrived; -1 for "ready".
  int64_t SentEndMs = -1;
};

// Called on the client's receiving task, in message order; must return promptly.
using EventHandler = std::function<void(const TranscriptEvent&)>;

// Turn parameters that may change during a session (0 or less means "none").
struct TuneParams {
  int MinTurnSilenceMs = 0;
  int MaxTurnSilenceMs = 0;
  double EOTConfidence = 0;
  int MaxSpeakers = 0;
  std::string ModelID;
};

// One message of PCM audio as handed to the client (16-bit little-endian mono).
using AudioChunk = std::vector<uint8_t>;
using AudioQueue = core::BoundedQueue<AudioChunk>;

}  // namespace stt
