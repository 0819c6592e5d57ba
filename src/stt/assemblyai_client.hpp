// The streaming speech-to-text client: sends a session's PCM audio to the cloud's
// AssemblyAI proxy over a WebSocket, reports turns through an EventHandler,
// reconnects after recoverable failures and replays audio whose delivery failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "logging/logger.hpp"
#include "stt/stream_url.hpp"
#include "stt/types.hpp"

namespace stt {

class WSConnection;

// Network time limits of one connection.
struct StreamTimeouts {
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds read{90000};  // renewed by every message and every ping
  std::chrono::milliseconds write{3000};
};

// Connections made by one Stream call, reconnects for new parameters included.
inline constexpr int kMaxStreamAttempts = 13;

// True for failures worth another connection (timeouts, resets, close 1011, ...).
bool isRecoverableStreamError(const core::Error& err);

class AssemblyAIClient {
 public:
  AssemblyAIClient(std::string model, int sampleRate, int maxSpeakers, int minTurnSilenceMs, int maxTurnSilenceMs,
                   std::string_view language, double eotConfidence);
  ~AssemblyAIClient();
  AssemblyAIClient(const AssemblyAIClient&) = delete;
  AssemblyAIClient& operator=(const AssemblyAIClient&) = delete;

  // Set by the caller before streaming.
  std::string ProxyURL;
  // Asked for the Authorization value at every connection; none sends no header.
  config::ProxyCredential ProxyAuth;
  StreamTimeouts timeouts;
  // Paces the sender (50 ms after each message) and the 750 ms reconnect wait.
  core::Clock* clock = &core::systemClock();
  logging::Logger log = logging::Component("stt");

  // Streams until ctx ends, the queue closes, the service ends the stream or an
  // unrecoverable error occurs; the first three end without error.
  core::Status Stream(const core::Context& ctx, AudioQueue& audio, const EventHandler& handler);

  // Stores the four turn values (not the model) for the next connection.
  void UpdateTurnParams(const TuneParams& params);
  // Stores model (mapped for the language), language and turn values, then reconnects.
  void UpdateSession(std::string_view model, std::string_view language, const TuneParams& params);
  // Asks the running Stream to reconnect with the current parameters; never blocks.
  void RequestReconnect();
  // Whether a reconnect was asked for and not yet carried out.
  bool reconnectRequested() const;

  StreamParams params() const;
  // The URL the next connection would use.
  core::Result<std::string> connectionURL() const;
  // Chunks waiting to be sent before new audio (replayed after a failed write).
  std::size_t pendingCount() const;

 private:
  struct Connection;
  core::Status streamOnce(const core::Context& ctx, AudioQueue& audio, const EventHandler& handler);
  core::Result<std::unique_ptr<WSConnection>> dialProxy(const core::Context& ctx, const WSURL& url);
  void runReceiver(Connection& conn, const EventHandler& handler);
  void runSender(Connection& conn, AudioQueue& audio);
  bool takeReconnectFlag();
  void acknowledge();

  mutable std::mutex paramMu_;
  StreamParams params_;
  bool reconnectFlag_ = false;

  // Reconnect notification with room for one pending wake-up.
  std::mutex notifyMu_;
  std::condition_variable_any notifyCv_;
  bool notified_ = false;

  // A chunk with its place in the audio taken from the queue (bytes before it).
  struct QueuedChunk {
    int64_t at = 0;
    AudioChunk pcm;
  };
  mutable std::mutex bufMu_;
  std::deque<QueuedChunk> pending_;
  std::deque<QueuedChunk> inflight_;
  int64_t takenBytes_ = 0;  // audio taken from the queue so far
};

std::shared_ptr<AssemblyAIClient> NewAssemblyAIClient(std::string model, int sampleRate, int maxSpeakers,
                                                      int minTurnSilenceMs, int maxTurnSilenceMs,
                                                      std::string_view language, double eotConfidence);

}  // namespace stt
