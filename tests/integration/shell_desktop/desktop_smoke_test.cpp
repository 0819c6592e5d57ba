// The GTK window under a real X server: a page served from app:// calls an
// operation and receives an event through the JS contract, the close rule keeps
// the window open while capturing, and a screenshot is saved for inspection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/bindings.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "shell/gtk/window.hpp"

namespace {

using namespace std::chrono_literals;

// The page speaks the same contract as the real interface's desktop bridge.
const webassets::Asset kIndex{"/index.html", "text/html; charset=utf-8", R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/smoke.js" defer></script></head>
<body style="margin:0;color:#e2e8f0;font:28px sans-serif"><h1 id="out" style="margin:80px">waiting</h1></body></html>)"};
const webassets::Asset kScript{"/smoke.js", "text/javascript", R"(
window.__velmora = {
  pending: new Map(),
  reply(id, answer) { const done = this.pending.get(id); this.pending.delete(id); if (done) done(answer); },
  event(name, payload) {
    if (name === 'recording:exit-blocked') call('SmokeReport', ['event', JSON.stringify(payload)]);
  },
};
let nextID = 1;
function call(op, args) {
  return new Promise((resolve) => {
    const id = nextID++;
    window.__velmora.pending.set(id, resolve);
    window.webkit.messageHandlers.velmora.postMessage({ id, op, args });
  });
}
(async () => {
  const version = await call('AppVersion', []);
  document.getElementById('out').textContent = 'Velmora Live ' + version.result;
  const unknown = await call('NoSuchOperation', []);
  await call('SmokeReport', ['calls', JSON.stringify([version, unknown])]);
})();
)"};

const webassets::Asset* testAssets(std::string_view path) {
  if (path == "/" || path == kIndex.path) return &kIndex;
  if (path == kScript.path) return &kScript;
  return nullptr;
}

// What the page reported, by kind, for the driving thread to wait on.
class Reports {
 public:
  void add(std::string kind, std::string text) {
    std::lock_guard lock(mu_);
    got_.emplace_back(std::move(kind), std::move(text));
    cv_.notify_all();
  }
  std::string waitFor(const std::string& kind) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& [k, t] : got_)
        if (k == kind) return found = t, true;
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Whether this process has a GL driver loaded (Mesa's drivers and the compiler they link).
bool mapsGLDriver() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos) return true;
  return false;
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // bubblewrap often cannot build the web process sandbox for root in CI containers;
    // the pages shown here are the test's own and the embedded interface.
    if (::getuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(shell::gtk::openDisplay()) << "no X display (run under xvfb-run)";
    ASSERT_TRUE(core::makeDirs(VELMORA_ARTIFACTS_DIR));
  }
};

TEST_F(DesktopWindow, BridgesCallsAndEventsAndKeepsTheWindowWhileCapturing) {
  app::App application;
  auto bindings = app::makeBindings(application);
  Reports reports;
  bindings.addHandler("SmokeReport", app::binding::handlerFor<void, std::string, std::string>(
                                         "SmokeReport", [&](std::string kind, std::string text) {
                                           reports.add(std::move(kind), std::move(text));
                                         }));
  bool shutdownRan = false;
  shell::gtk::Window window(bindings,
                            {.startup = [&](app::Shell* s) { application.startup(s); },
                             .shutdown = [&](app::Shell*) { shutdownRan = true, application.shutdown(); },
                             .beforeClose = [&](app::Shell*) { return application.beforeClose(); }},
                            {.title = "Velmora Live", .assets = testAssets});

  const std::string shotPath = core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-smoke.png");
  std::string calls, blocked;
  core::Status shot;
  std::thread driver([&] {
    calls = reports.waitFor("calls");
    app::AppTestAccess::setCapturing(application, true);
    window.requestClose();  // refused: the page hears "recording:exit-blocked"
    blocked = reports.waitFor("event");
    shot = window.snapshot(shotPath);
    app::AppTestAccess::setCapturing(application, false);
    window.requestClose();
  });
  auto st = window.run();
  driver.join();

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(shutdownRan);
  EXPECT_EQ(nlohmann::json::parse(calls.empty() ? "null" : calls),
            nlohmann::json::parse(R"([{"result":")" + application.AppVersion() +
                                  R"("},{"error":"unknown operation \"NoSuchOperation\""}])"));
  EXPECT_EQ(blocked, R"({"message":"Recording in progress"})");

  // The screenshot shows the page at the window's size over the window's background colour.
  ASSERT_TRUE(shot) << shot.error().message();
  auto* image = cairo_image_surface_create_from_png(shotPath.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), 1120);
  EXPECT_EQ(cairo_image_surface_get_height(image), 760);
  auto* corner = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(image));
  EXPECT_EQ(*corner & 0xFFFFFFu, (2u << 16) | (6u << 8) | 23u) << std::hex << *corner;
  cairo_surface_destroy(image);
}

// The built interface loads from app:// under the window's content policy and
// reaches the application through the same contract.
TEST_F(DesktopWindow, ShowsTheEmbeddedInterface) {
  app::App application;
  auto bindings = app::makeBindings(application);
  Reports reports;
  for (const char* op : {"AppVersion", "GetVelmoraAccountStatus"}) {
    bindings.addHandler(op, app::binding::handlerFor<std::string>(op, [&, op] {
                          reports.add(op, "called");
                          return application.AppVersion();
                        }));
  }
  shell::gtk::Window window(bindings,
                            {.startup = [&](app::Shell* s) { application.startup(s); },
                             .shutdown = [&](app::Shell*) { application.shutdown(); },
                             .beforeClose = [&](app::Shell*) { return application.beforeClose(); }},
                            {});
  std::string version, account;
  core::Status shot;
  bool glDriverLoaded = true;
  std::thread driver([&] {
    version = reports.waitFor("AppVersion");
    account = reports.waitFor("GetVelmoraAccountStatus");
    shot = window.snapshot(core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-ui.png"));
    glDriverLoaded = mapsGLDriver();
    // A quit request closes even while capture is reported: the close rule is for the user's close.
    app::AppTestAccess::setCapturing(application, true);
    window.shell().quit();
  });
  auto st = window.run();
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(version, "called");
  EXPECT_EQ(account, "called");
  EXPECT_TRUE(shot) << shot.error().message();
  // The page is drawn in software in the web process; a GL display here would only cost memory.
  EXPECT_FALSE(glDriverLoaded);
}

// What the window sets for its own WebKit must not reach a browser opened from it.
TEST_F(DesktopWindow, ProgramsItOpensStartWithoutTheWindowsWebKitSettings) {
  auto env = shell::gtk::environmentForOpenedPrograms();
  auto has = [&](std::string_view name) {
    return std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  };
  EXPECT_TRUE(has("DISPLAY"));
  for (const char* name : {"GDK_GL", "JSC_useJIT", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    EXPECT_NE(std::getenv(name), nullptr) << name << " is set for the window";
    EXPECT_FALSE(has(name)) << name << " reaches an opened program";
  }
}

// Closing the window cancels the operations still running and run() returns
// only after the last has returned, so nothing they use is destroyed under them.
TEST_F(DesktopWindow, ShutdownWaitsForOperationsItCancelled) {
  // Scripts come from app: only (the window's content policy), so the call is in a file of its own.
  static const webassets::Asset page{"/index.html", "text/html; charset=utf-8",
                                     R"(<!doctype html><script src="/call.js"></script>)"};
  static const webassets::Asset script{"/call.js", "text/javascript", R"(
window.__velmora = { reply() {}, event() {} };
window.webkit.messageHandlers.velmora.postMessage({ id: 1, op: 'FinishAfterCancel', args: [] });
)"};
  app::App application;
  auto bindings = app::makeBindings(application);
  std::promise<void> started;
  std::atomic<bool> runReturned{false};
  std::optional<bool> sawRunReturn;
  bindings.addHandler("FinishAfterCancel", [&](const core::Json&) {
    started.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    application.ctx().wait(lock, cv, [] { return false; });
    std::this_thread::sleep_for(200ms);  // the call's own clean-up after it saw the cancel
    sawRunReturn = runReturned.load();
    return app::CallResult::value("null");
  });
  shell::gtk::Window window(bindings,
                            {.startup = [&](app::Shell* s) { application.startup(s); },
                             .shutdown = [&](app::Shell*) { application.shutdown(); }},
                            {.assets = [](std::string_view p) { return p == script.path ? &script : p == "/" || p == page.path ? &page : nullptr; },
                             .shutdownReportEvery = 20ms});
  std::thread driver([&] {
    started.get_future().wait();
    window.shell().quit();
  });
  auto st = window.run();
  runReturned = true;
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(sawRunReturn.has_value()) << "run() returned while the operation still ran";
  EXPECT_FALSE(*sawRunReturn);
}

}  // namespace
