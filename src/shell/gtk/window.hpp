// The desktop shell: a GTK 3 window with a WebKitGTK view showing the embedded
// interface from app://velmora/. The page talks to the application like this:
//   call:   window.webkit.messageHandlers.velmora.postMessage({id, op, args})
//           (id: number echoed back, op: operation name, args: JSON argument array)
//   reply:  window.__velmora.reply(id, {result: value})  or  (id, {error: "text"})
//   events: window.__velmora.event(name, payload)
// Operations run on worker threads; replies and events reach the page on the GTK
// main thread. The page must install window.__velmora before calling.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/bindings.hpp"
#include "core/error.hpp"
#include "shell/hooks.hpp"

namespace shell::gtk {

struct WindowOptions {
  std::string title = "Velmora Live";
  int width = 1120, height = 760;
  AssetLookup assets;  // empty: the embedded interface
  RecordingLookup recordingFile;  // empty: no recordings are served
  // While shutdown waits for operations still running, how often it names them.
  std::chrono::milliseconds shutdownReportEvery{30'000};
  std::string storageDir;  // the web view's own storage; empty: WebKit's default folders
};

// Whether GTK can open a display (DISPLAY or WAYLAND_DISPLAY set and reachable).
bool openDisplay();

// The environment a program opened from the window (the browser showing a link) starts
// with: this process's, without what openDisplay() set for the window's own WebKit.
std::vector<std::string> environmentForOpenedPrograms();

class Window {
 public:
  Window(const app::Bindings& bindings, Hooks hooks, WindowOptions opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the GTK main loop on this thread until the window
  // closes or quit is requested, then runs the shutdown hook (which cancels the
  // operations' context) and returns once every operation still in flight has
  // returned. SIGINT, SIGTERM and SIGHUP end the run as a quit request does;
  // signals that arrive while the shutdown hook runs are ignored. Call openDisplay() first.
  core::Status run();
  // Asks to close the window as its close button does (the before-close rule applies).
  void requestClose();
  // Runs a script in the page (tests drive the interface this way); any thread.
  void runScript(std::string script);
  // Writes a PNG of the visible page; callable from any thread but the main one.
  core::Status snapshot(const std::string& pngPath);
  Shell& shell();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process entry's desktop shell.
core::Status run(const app::Bindings& bindings, Hooks hooks, WindowOptions opts);

}  // namespace shell::gtk
