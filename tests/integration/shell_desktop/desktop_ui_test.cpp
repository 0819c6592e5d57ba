// The real interface in the desktop window under Xvfb, driven through its page:
// it loads from the embedded assets, gets past the account gate with an account
// connected to the dev cloud, and shows Home. A screenshot is kept in artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/bindings.hpp"
#include "core/fs.hpp"
#include "devcloud_fixture.hpp"
#include "shell/gtk/window.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Helpers the test puts into the page: find a button by its text or label, wait for
// a text, and report back through the page's own message handler (id 0 gets no reply).
constexpr const char* kPageHelpers = R"(
window.__uiTest = window.__uiTest || {
  report(kind, text) {
    window.webkit.messageHandlers.velmora.postMessage({ id: 0, op: 'UiTestReport', args: [kind, String(text)] });
  },
  button(label) {
    return [...document.querySelectorAll('button')].find(
      (b) => b.textContent.trim() === label || b.getAttribute('aria-label') === label);
  },
  click(label, kind) {
    const t = setInterval(() => {
      const b = this.button(label);
      if (b && !b.disabled) { clearInterval(t); b.click(); this.report(kind, 'clicked'); }
    }, 100);
  },
  waitText(text, kind) {
    const t = setInterval(() => {
      if (document.body.innerText.includes(text)) { clearInterval(t); this.report(kind, document.body.innerText); }
    }, 100);
  },
};
)";

class Reports {
 public:
  void add(std::string kind, std::string text) {
    std::lock_guard lock(mu_);
    got_[std::move(kind)] = std::move(text);
    cv_.notify_all();
  }
  // The text reported under `kind`, or empty after 30 s.
  std::string waitFor(const std::string& kind) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return got_.contains(kind); });
    return got_.contains(kind) ? got_[kind] : "";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> got_;
};

class DesktopInterface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::getuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(shell::gtk::openDisplay()) << "no X display (run under xvfb-run)";
    ASSERT_TRUE(core::makeDirs(VELMORA_ARTIFACTS_DIR));
  }
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", tmp_.file("config"));
    env_.set("XDG_DATA_HOME", tmp_.file("data"));
    env_.set("DB_PATH", tmp_.file("velmora.sqlite"));
    env_.set("RECORDINGS_DIR", tmp_.file("recordings"));
    env_.set("VELMORA_LOCAL_HOST", cloud_.localHostSpec());
  }

  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  testsupport::DevCloud cloud_{{.autoApprove = true}};
};

TEST_F(DesktopInterface, LoadsFromTheEmbeddedAssetsAndShowsHomeOnceConnected) {
  app::App application;
  auto flow = application.ConnectVelmora();
  ASSERT_TRUE(flow) << flow.error().message();
  auto connected = application.PollVelmoraConnect();
  ASSERT_TRUE(connected && connected->Connected) << (connected ? connected->State : connected.error().message());

  auto bindings = app::makeBindings(application);
  Reports reports;
  bindings.addHandler("UiTestReport", app::binding::handlerFor<void, std::string, std::string>(
                                          "UiTestReport", [&](std::string kind, std::string text) {
                                            reports.add(std::move(kind), std::move(text));
                                          }));
  // The page has started once it asks for the account.
  bindings.addHandler("GetVelmoraAccountStatus",
                      app::binding::handlerFor<app::VelmoraAccountStatus>("GetVelmoraAccountStatus", [&] {
                        reports.add("loaded", "");
                        return application.GetVelmoraAccountStatus();
                      }));
  shell::gtk::Window window(bindings,
                            {.startup = [&](shell::Shell* s) { application.startup(s); },
                             .shutdown = [&](shell::Shell*) { application.shutdown(); },
                             .beforeClose = [&](shell::Shell*) { return application.beforeClose(); }},
                            {});

  std::string home;
  core::Status shot;
  std::thread driver([&] {
    reports.waitFor("loaded");
    window.runScript(std::string(kPageHelpers) + "__uiTest.waitText('Projects', 'home');");
    home = reports.waitFor("home");
    shot = window.snapshot(core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-home.png"));
    window.requestClose();
  });
  auto st = window.run();
  driver.join();

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(home, testing::HasSubstr("Start project"));
  EXPECT_THAT(home, testing::HasSubstr("dev-researcher"));
  EXPECT_TRUE(shot) << shot.error().message();
}

}  // namespace
