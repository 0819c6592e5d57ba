// The streaming client's connection loop: one receiver and one sender task per
// connection, a write gate in front of the socket, and replay of audio whose
// write failed on the next connection.
#include "stt/assemblyai_client.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "core/strings.hpp"
#include "stt/language.hpp"
#include "stt/service_message.hpp"
#include "stt/ws_connection.hpp"

namespace stt {

namespace {

using core::Error;
using core::Status;

// Carries queued PCM to the proxy and turns the service's messages into handler events, connection
// after connection. For each one Stream starts a watcher that cancels it when a reconnect is
// requested, while streamOnce dials, starts both tasks and tears them down after the first report.
// Chunks move from the queue through a write into inflight_, are dropped when a message or ping
// arrives, and go back to pending_ if a write fails. paramMu_ guards the parameters and reconnect
// flag, bufMu_ the two deques and the byte count, notifyMu_ the wake-up flag.
constexpr std::chrono::milliseconds kSendPause{50};
constexpr std::chrono::milliseconds kReconnectDelay{750};
constexpr std::string_view kTerminateMessage = R"({"type":"Terminate"})";

std::chrono::steady_clock::time_point after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

}  // namespace

// The decision rests on the message text alone, so rewording an error can turn a retried failure
// into a final one. "Connection reset by peer" matches the marker "connection reset".
bool isRecoverableStreamError(const Error& err) {
  // Markers must be written in lower case, because they are searched for in lower-cased text.
  static constexpr std::array<std::string_view, 6> kMarkers{"keepalive ping timeout", "i/o timeout",   "connection reset",
                                                             "broken pipe",            "unexpected eof", "close 1011"};
  std::string text = core::toLower(err.message());
  for (auto marker : kMarkers)
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

// Shared state of one connection's receiver and sender.
struct AssemblyAIClient::Connection {
  core::Context ctx;  // derived; ends when the connection is torn down
  // Borrowed from streamOnce, which joins both tasks before its unique_ptr releases the socket.
  WSConnection* ws = nullptr;

  // Write gate: every write except the library's control replies passes here.
  std::mutex gateMu;
  bool gateClosed = false;

  // Each task reports once when it stops; the first report decides the result.
  std::mutex reportMu;
  std::condition_variable_any reportCv;
  std::optional<Status> firstReport;

  std::mutex readyMu;
  std::condition_variable_any readyCv;
  bool ready = false;

  // The audio sent on this connection as a range of the audio taken from the queue
  // (bytes): the service's word timings count from its start.
  std::atomic<int64_t> firstSent{-1};
  std::atomic<int64_t> sentEnd{0};

  // Later reports are dropped, so an error that the teardown provokes in the other task cannot
  // replace the result that started it.
  void report(Status result) {
    std::lock_guard lock(reportMu);
    if (!firstReport) firstReport = std::move(result);
    reportCv.notify_all();
  }

  // The first report, or nothing when `until` ended first.
  std::optional<Status> awaitReport(const core::Context& until) {
    std::unique_lock lock(reportMu);
    until.wait(lock, reportCv, [&] { return firstReport.has_value(); });
    return firstReport;
  }

  // Called when the service says Begin and again at teardown, where it wakes a sender still
  // waiting to start. That sender then finds its context ended and stops without sending audio.
  void raiseReady() {
    std::lock_guard lock(readyMu);
    ready = true;
    readyCv.notify_all();
  }

  Status write(bool binary, std::string_view data, std::chrono::milliseconds timeout) {
    // Held across the socket write, so data and Terminate writes cannot overlap and closeGate
    // waits for a write in progress. The deadline is computed after the lock is taken, so waiting
    // for the gate does not use up the write timeout.
    std::lock_guard lock(gateMu);
    if (gateClosed) return core::fail("stt socket closed");
    return ws->write(binary, data, after(timeout));
  }

  // The flag and the close share one critical section, so a later write gets "stt socket closed"
  // and does not reach the socket. A repeated call returns early, which keeps ws->close() to one
  // call per connection from here.
  void closeGate() {
    std::lock_guard lock(gateMu);
    if (gateClosed) return;
    gateClosed = true;
    ws->close();
  }
};

AssemblyAIClient::AssemblyAIClient(std::string model, int sampleRate, int maxSpeakers, int minTurnSilenceMs,
                                   int maxTurnSilenceMs, std::string_view language, double eotConfidence) {
  params_.ModelID = std::move(model);
  params_.SampleRate = sampleRate;
  params_.MaxSpeakers = maxSpeakers;
  params_.MinTurnSilenceMs = minTurnSilenceMs;
  params_.MaxTurnSilenceMs = maxTurnSilenceMs;
  params_.STTLanguage = NormalizeSTTLanguage(language);
  params_.EOTConfidenceThreshold = eotConfidence;
}

AssemblyAIClient::~AssemblyAIClient() = default;

std::shared_ptr<AssemblyAIClient> NewAssemblyAIClient(std::string model, int sampleRate, int maxSpeakers,
                                                      int minTurnSilenceMs, int maxTurnSilenceMs,
                                                      std::string_view language, double eotConfidence) {
  return std::make_shared<AssemblyAIClient>(std::move(model), sampleRate, maxSpeakers, minTurnSilenceMs,
                                            maxTurnSilenceMs, language, eotConfidence);
}

// Copies the whole set under the lock, so a URL built from it does not mix values from before and
// after an update.
StreamParams AssemblyAIClient::params() const {
  std::lock_guard lock(paramMu_);
  return params_;
}

core::Result<std::string> AssemblyAIClient::connectionURL() const {
  WSURL url = TRY(buildStreamURL(ProxyURL, params()));
  return url.str();
}

std::size_t AssemblyAIClient::pendingCount() const {
  std::lock_guard lock(bufMu_);
  return pending_.size();
}

void AssemblyAIClient::UpdateTurnParams(const TuneParams& p) {
  std::lock_guard lock(paramMu_);
  params_.MinTurnSilenceMs = p.MinTurnSilenceMs;
  params_.MaxTurnSilenceMs = p.MaxTurnSilenceMs;
  params_.EOTConfidenceThreshold = p.EOTConfidence;
  params_.MaxSpeakers = p.MaxSpeakers;
}

void AssemblyAIClient::UpdateSession(std::string_view model, std::string_view language, const TuneParams& p) {
  std::string lang = NormalizeSTTLanguage(language);
  std::string mapped = ModelForLanguage(model, lang);
  {
    std::lock_guard lock(paramMu_);
    params_.ModelID = std::move(mapped);
    params_.STTLanguage = std::move(lang);
    params_.MinTurnSilenceMs = p.MinTurnSilenceMs;
    params_.MaxTurnSilenceMs = p.MaxTurnSilenceMs;
    params_.EOTConfidenceThreshold = p.EOTConfidence;
    params_.MaxSpeakers = p.MaxSpeakers;
  }
  // Has to come after the block above: RequestReconnect locks paramMu_ itself, and a std::mutex
  // cannot be locked twice by one thread. The new values are also in place before the old
  // connection is cancelled.
  RequestReconnect();
}

// The flag is set before the wake-up because Stream reads it once the watcher has cancelled the
// connection. In the reverse order Stream could find no flag and take the cancelled connection for
// a finished stream. Several requests made before the watcher wakes merge into one, since both
// markers are plain booleans.
void AssemblyAIClient::RequestReconnect() {
  {
    std::lock_guard lock(paramMu_);
    reconnectFlag_ = true;
  }
  {
    std::lock_guard lock(notifyMu_);
    notified_ = true;
  }
  notifyCv_.notify_all();
}

bool AssemblyAIClient::reconnectRequested() const {
  std::lock_guard lock(paramMu_);
  return reconnectFlag_;
}

bool AssemblyAIClient::takeReconnectFlag() {
  std::lock_guard lock(paramMu_);
  return std::exchange(reconnectFlag_, false);
}

// Empties only inflight_, the chunks whose write succeeded. Those in pending_ still have to be
// written on the current connection, so an incoming message says nothing about them.
void AssemblyAIClient::acknowledge() {
  std::lock_guard lock(bufMu_);
  inflight_.clear();
}

Status AssemblyAIClient::Stream(const core::Context& ctx, AudioQueue& audio, const EventHandler& handler) {
  Status last;
  for (int attempt = 0; attempt < kMaxStreamAttempts; ++attempt) {
    if (ctx.done()) return {};
    auto [connCtx, cancelConn] = core::withCancel(ctx);
    // The wait ends on a request or when connCtx ends. Clearing notified_ uses up the wake-up so
    // that it does not cancel the next connection as well, and the lock is released before
    // cancelling so that RequestReconnect is not held up.
    std::thread watcher([&, connCtx = connCtx, cancelConn = cancelConn] {
      std::unique_lock lock(notifyMu_);
      if (connCtx.wait(lock, notifyCv_, [&] { return notified_; })) {
        notified_ = false;
        lock.unlock();
        cancelConn();
      }
    });
    last = streamOnce(connCtx, audio, handler);
    // Releases a watcher that saw no request; without this the join below would not return when
    // the connection ended by itself.
    cancelConn();
    watcher.join();
    if (ctx.done()) return {};

    // Tested before the status, because a requested reconnect cancels the connection and looks
    // like a normal end. A request also wins over an unrecoverable error that arrived at the same
    // time.
    if (takeReconnectFlag()) {
      log.info("assemblyai stream reconnecting for updated STT params");
      if (!clock->sleep(ctx, kReconnectDelay)) return {};
      continue;
    }
    if (last) return {};
    // With 13 attempts, attempt 12 is the last one, and its error goes to the caller even if it is
    // recoverable.
    if (!isRecoverableStreamError(last.error()) || attempt == kMaxStreamAttempts - 1) return last;
    log.warn("assemblyai stream disconnected; reconnecting", {{"attempt", attempt + 1}, {"err", last.error()}});
    if (!clock->sleep(ctx, kReconnectDelay)) return {};
  }
  return last;
}

// Asks for a current credential at every connection. One the proxy refuses with 401
// (a token that expired early or was revoked) is renewed once and tried again.
core::Result<std::unique_ptr<WSConnection>> AssemblyAIClient::dialProxy(const core::Context& ctx, const WSURL& url) {
  // An empty `rejected` asks for the current value, while a refused value is passed on to ask for
  // a replacement. Without ProxyAuth the result is an empty string both times.
  auto credential = [&](std::string_view rejected) -> core::Result<std::string> {
    if (!ProxyAuth) return std::string();
    auto value = ProxyAuth(ctx, rejected);
    if (!value) return core::fail(core::wrap("stt proxy credential", value.error()));
    return value;
  };
  auto dial = [&](const std::string& auth) {
    return WSConnection::dial(ctx, {.url = url, .authorization = auth, .handshakeTimeout = timeouts.handshake});
  };
  std::string auth = TRY(credential(""));
  auto dialed = dial(auth);
  if (const auto* refused = dialed ? nullptr : dialed.error().as<HandshakeRefused>(); refused && refused->status == 401) {
    std::string renewed = TRY(credential(auth));
    // The same value would only be refused again, so an unchanged credential skips the second dial
    // and the first refusal is reported.
    if (renewed != auth) dialed = dial(renewed);
  }
  if (!dialed) return core::fail(core::wrap("connect STT proxy", dialed.error()));
  return std::move(*dialed);
}

Status AssemblyAIClient::streamOnce(const core::Context& ctx, AudioQueue& audio, const EventHandler& handler) {
  WSURL url = TRY(buildStreamURL(ProxyURL, params()));
  std::unique_ptr<WSConnection> ws = TRY(dialProxy(ctx, url));

  ws->setReadDeadline(after(timeouts.read));
  // A ping acknowledges everything sent so far; the library answers it with the pong.
  WSConnection* raw = ws.get();
  ws->setPingHandler([this, raw, readTimeout = timeouts.read](std::string_view) {
    acknowledge();
    raw->setReadDeadline(after(readTimeout));
  });

  auto [connCtx, cancel] = core::withCancel(ctx);
  Connection conn;
  conn.ctx = connCtx;
  conn.ws = raw;
  std::thread receiver([&] { runReceiver(conn, handler); });
  std::thread sender([&] { runSender(conn, audio); });

  std::optional<Status> first = conn.awaitReport(connCtx);
  // The order of teardown matters. Cancelling first lets the receiver treat the read failure that
  // follows as a normal end, then closeGate closes the socket, and raiseReady frees a sender that
  // has not seen Begin. Both joins must finish before conn and ws go out of scope, because the
  // tasks use them by reference.
  cancel();
  conn.closeGate();
  conn.raiseReady();
  receiver.join();
  sender.join();

  // A cancelled context counts as a normal end here, whatever the tasks reported; Stream then
  // decides between stopping and reconnecting.
  if (ctx.done() || !first) return {};
  return *first;
}

void AssemblyAIClient::runReceiver(Connection& conn, const EventHandler& handler) {
  auto emit = [&](TranscriptEvent ev) {
    if (handler) handler(ev);
  };
  for (;;) {
    conn.ws->setReadDeadline(after(timeouts.read));
    auto msg = conn.ws->read();
    if (!msg) {
      const auto* closeFrame = msg.error().as<CloseFrameError>();
      // A read that fails during teardown, or because of close code 1000 (normal closure), is an
      // orderly end. Other read failures are reported as errors, which Stream may retry.
      if (conn.ctx.done() || (closeFrame && closeFrame->code == 1000))
        conn.report({});
      else
        conn.report(core::fail(core::wrap("read AssemblyAI event", msg.error())));
      return;
    }
    // Runs before decoding, so a message that turns out to be unreadable still clears the chunks
    // in flight.
    acknowledge();

    auto decoded = decodeServiceMessage(msg->data);
    if (!decoded) {
      conn.report(core::fail(decoded.error()));
      return;
    }
    ParsedTurn turn = turnFromMessage(*decoded);
    if (turn.isTurn) {
      if (turn.text.empty()) continue;
      TranscriptEvent ev{turn.kind, turn.text, turn.speaker};
      // Two bytes per sample: at 16000 Hz this is 32 bytes per millisecond.
      const double bytesPerMs = params().SampleRate * 2 / 1000.0;
      // Shifts the service's word time onto the session's audio: a first byte at 64000 and 32
      // bytes per ms make 2000 ms, so a word at 500 ms becomes 2500. The value -1 means that no
      // audio has been sent on this connection, and WordStartMs is then left unset.
      int64_t first = conn.firstSent.load();
      if (turn.wordStartMs && first >= 0)
        ev.WordStartMs = static_cast<int64_t>(first / bytesPerMs) + *turn.wordStartMs;
      ev.SentEndMs = static_cast<int64_t>(conn.sentEnd.load() / bytesPerMs);
      emit(std::move(ev));
      continue;
    }
    const std::string& type = decoded->type;
    if (type == "Begin") {
      conn.raiseReady();
      emit({"ready", "", ""});
    } else if (type == "Error") {
      conn.report(core::failf("AssemblyAI error: {}", decoded->message));
      return;
    } else if (type == "Termination") {
      conn.report({});
      return;
    }
  }
}

void AssemblyAIClient::runSender(Connection& conn, AudioQueue& audio) {
  {
    std::unique_lock lock(conn.readyMu);
    conn.ctx.wait(lock, conn.readyCv, [&] { return conn.ready; });
  }
  if (conn.ctx.done()) {
    conn.report({});
    return;
  }

  for (;;) {
    std::optional<QueuedChunk> chunk;
    {
      std::lock_guard lock(bufMu_);
      if (!pending_.empty()) {
        chunk = std::move(pending_.front());
        pending_.pop_front();
      }
    }
    if (!chunk) {
      auto next = audio.pop(conn.ctx);
      if (!next) break;
      std::lock_guard lock(bufMu_);
      // Chunks of 3200 bytes get the places 0, 3200 and 6400. The count runs on across
      // connections, so a replayed chunk keeps its original place.
      chunk = QueuedChunk{takenBytes_, std::move(*next)};
      takenBytes_ += static_cast<int64_t>(chunk->pcm.size());
    }

    // Counted before the write: the service may answer before the write returns.
    const auto& pcm = chunk->pcm;
    int64_t unset = -1;
    // Succeeds only for the connection's first chunk, while the value is still -1; later chunks
    // leave it alone. After a failed write that first chunk is a replayed one, so its place can
    // lie before takenBytes_.
    conn.firstSent.compare_exchange_strong(unset, chunk->at);
    conn.sentEnd = chunk->at + static_cast<int64_t>(pcm.size());
    auto written =
        conn.write(true, std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()), timeouts.write);
    if (!written) {
      // Nothing is lost: the unacknowledged chunks and this one go first next time.
      {
        std::lock_guard lock(bufMu_);
        // Pushing the failed chunk first and then inflight_ from its newest end restores the
        // sending order: with 1 and 2 in flight and 3 failed, the front of pending_ grows from 3
        // to 2, 3 and then 1, 2, 3.
        pending_.push_front(std::move(*chunk));
        while (!inflight_.empty()) {
          pending_.push_front(std::move(inflight_.back()));
          inflight_.pop_back();
        }
      }
      conn.report(core::fail(core::wrap("send audio to AssemblyAI", written.error())));
      return;
    }
    {
      std::lock_guard lock(bufMu_);
      // An answer that arrives before this line does not cover the chunk, which then stays in
      // flight until the next message or ping. If a write fails in the meantime, the chunk is sent
      // again rather than lost.
      inflight_.push_back(std::move(*chunk));
    }
    if (!clock->sleep(conn.ctx, kSendPause)) break;
  }

  (void)conn.write(false, kTerminateMessage, timeouts.write);
  conn.report({});
}

}  // namespace stt
