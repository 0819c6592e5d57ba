// Browser mode (`velmora-live --serve`): the interface and the operations over
// HTTP on 127.0.0.1, events over a WebSocket. The wire contract:
//   GET /, /assets/...            the embedded interface (the page reads ?token= from its URL)
//   POST /rpc/<Operation>         body: JSON argument array; Authorization: Bearer <token>
//                                 200 {"result": v} | 200 {"error": "text"} | 400 arguments do not
//                                 decode | 401 token | 403 foreign Host/Origin | 404 unknown operation
//                                 | 413 body too large | 503 too many operations in progress
//   GET /events?token=<token>     WebSocket of {"event": name, "payload": value}
//   GET /media/calls/<id>/audio   the call's recording; the token as Bearer or ?token=; Range
//                                 answered 206 with Content-Range, 416 past the end; 404 without one;
//                                 HEAD answers the same header without the bytes
// Only POST /rpc/ reads a body, and only with the token: a GET or HEAD that announces
// one is answered 400 and the connection closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/bindings.hpp"
#include "core/error.hpp"
#include "shell/hooks.hpp"

namespace shell::web {

struct ServeOptions {
  uint16_t port = 0;       // 0: any free port
  std::string exportDir;   // empty: exportDirProvider, else exportDir(), at each save
  // The export folder the user chose in settings (the shell never sees the application).
  std::function<std::string()> exportDirProvider;
  AssetLookup assets;      // empty: the embedded interface
  RecordingLookup recordingFile;  // empty: no recordings are served
  std::string recordingsDir;      // a recording is served only from inside this folder
  // While shutdown waits for operations still running, how often it names them.
  std::chrono::milliseconds shutdownReportEvery{30'000};
};

class BrowserMode {
 public:
  BrowserMode(const app::Bindings& bindings, Hooks hooks, ServeOptions opts);
  ~BrowserMode();
  BrowserMode(const BrowserMode&) = delete;
  BrowserMode& operator=(const BrowserMode&) = delete;

  // Binds 127.0.0.1:<port> and draws the per-run token.
  core::Status listen();
  uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string address() const;

  // Runs the startup hook, serves until quit, then runs the shutdown hook (which
  // cancels the operations' context) and waits until every operation still in
  // flight has returned, however long that takes.
  void run();
  // A close request (Ctrl+C): the before-close rule decides; true when it was refused.
  bool requestClose();
  // Stops serving; run() returns. Callable from any thread.
  void quit();
  // Before run(): SIGINT becomes a close request, SIGTERM quits.
  void closeOnSignals();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process entry's browser mode: listen, print the address, close on SIGINT
// (subject to the before-close rule), quit on SIGTERM, serve until quit.
core::Status serve(const app::Bindings& bindings, Hooks hooks, ServeOptions opts);

}  // namespace shell::web
