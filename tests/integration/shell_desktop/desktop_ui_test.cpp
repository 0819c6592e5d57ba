// The real interface in the desktop window under Xvfb, driven through its page:
// it loads from the embedded assets, gets past the account gate with an account
// connected to the dev cloud, and shows Home; a quick recording started there ends
// finalised when the process gets SIGTERM. Screenshots are kept in artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/binding_codec.hpp"
#include "app/bindings.hpp"
#include "app_test_access.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "devcloud_fixture.hpp"
#include "pulse_server.hpp"
#include "shell/gtk/window.hpp"
#include "storage/store.hpp"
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
    auto flow = application_.ConnectVelmora();
    ASSERT_TRUE(flow) << flow.error().message();
    auto connected = application_.PollVelmoraConnect();
    ASSERT_TRUE(connected && connected->Connected) << (connected ? connected->State : connected.error().message());
    bindings_.addHandler("UiTestReport", app::binding::handlerFor<void, std::string, std::string>(
                                             "UiTestReport", [&](std::string kind, std::string text) {
                                               reports_.add(std::move(kind), std::move(text));
                                             }));
    // The page has started once it asks for the account.
    bindings_.addHandler("GetVelmoraAccountStatus",
                         app::binding::handlerFor<app::VelmoraAccountStatus>("GetVelmoraAccountStatus", [&] {
                           reports_.add("loaded", "");
                           return application_.GetVelmoraAccountStatus();
                         }));
  }

  // Runs the window with the application's hooks while `drive` works the page from
  // another thread; the window's run status.
  core::Status runWindow(const std::function<void(shell::gtk::Window&)>& drive) {
    shell::gtk::Window window(bindings_,
                              {.startup = [&](app::Shell* s) { application_.startup(s); },
                               .shutdown = [&](app::Shell*) { application_.shutdown(); },
                               .beforeClose = [&](app::Shell*) { return application_.beforeClose(); }},
                              {});
    std::thread driver([&] {
      reports_.waitFor("loaded");
      window.runScript(kPageHelpers);
      drive(window);
    });
    auto st = window.run();
    driver.join();
    return st;
  }


  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  testsupport::DevCloud cloud_{{.autoApprove = true}};
  app::App application_;
  app::Bindings bindings_ = app::makeBindings(application_);
  Reports reports_;
};

// Recording from the page, with the private PulseAudio daemon as the sources.
class DesktopRecording : public DesktopInterface {
 protected:
  static void TearDownTestSuite() { audiotest::PulseServer::stop(); }
  void SetUp() override {
    if (auto problem = audiotest::PulseServer::ensure(); !problem.empty()) {
      if (std::getenv("VELMORA_REQUIRE_PULSE")) FAIL() << "PulseAudio server unreachable: " << problem;
      GTEST_SKIP() << "no PulseAudio server reachable (" << problem << ")";
    }
    env_.set("AUDIO_SOURCE", "@DEFAULT_SYSTEM@");
    env_.set("MIC_SOURCE", "velmora_mic.monitor");
    DesktopInterface::SetUp();
  }

  // Starts a quick recording from Home as a user would; the page's text once it records.
  std::string startQuickRecording(shell::gtk::Window& window) {
    window.runScript("__uiTest.click('Quick recording', 'quick');");
    reports_.waitFor("quick");
    window.runScript("__uiTest.click('Continue recording', 'confirmed');");
    reports_.waitFor("confirmed");
    window.runScript("__uiTest.waitText('REC', 'recording');");
    auto text = reports_.waitFor("recording");
    // Some audio reaches the file before the session ends (the recorder's own count).
    auto until = core::SteadyClock::now() + 10s;
    while (app::AppTestAccess::recordedSeconds(application_) < 1.5 && core::SteadyClock::now() < until)
      std::this_thread::sleep_for(20ms);
    return text;
  }
  void expectOneFinalisedCallThatPlays();
};

TEST_F(DesktopInterface, LoadsFromTheEmbeddedAssetsAndShowsHomeOnceConnected) {
  std::string home;
  core::Status shot;
  auto st = runWindow([&](shell::gtk::Window& window) {
    window.runScript("__uiTest.waitText('Projects', 'home');");
    home = reports_.waitFor("home");
    shot = window.snapshot(core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-home.png"));
    window.requestClose();
  });

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(home, testing::HasSubstr("Start project"));
  EXPECT_THAT(home, testing::HasSubstr("dev-researcher"));
  EXPECT_TRUE(shot) << shot.error().message();
}

// SIGTERM (a logout, a system shutdown) while an interview records takes the same
// path as closing the window: the session stops and its call is finalised with
// the recording, instead of the process dying mid-interview.
TEST_F(DesktopRecording, ATerminationSignalDuringAQuickRecordingFinalisesTheCall) {
  std::string recording;
  auto st = runWindow([&](shell::gtk::Window& window) {
    recording = startQuickRecording(window);
    (void)window.snapshot(core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-recording.png"));
    ::kill(::getpid(), SIGTERM);
  });

  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(recording.empty()) << "the recording never showed";
  expectOneFinalisedCallThatPlays();
}

// Closing the window while recording asks first; "Stop and leave" stops the session,
// finalises the call and quits.
TEST_F(DesktopRecording, ClosingTheWindowWhileRecordingAsksThenStopsAndLeaves) {
  std::string recording, asked;
  auto st = runWindow([&](shell::gtk::Window& window) {
    recording = startQuickRecording(window);
    window.requestClose();
    window.runScript("__uiTest.waitText('The file is still being written. Leave and stop the recording?', 'asked');");
    asked = reports_.waitFor("asked");
    (void)window.snapshot(core::joinPath(VELMORA_ARTIFACTS_DIR, "desktop-leave-dialog.png"));
    window.runScript("__uiTest.click('Stop and leave', 'left');");
    reports_.waitFor("left");
  });

  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(recording.empty()) << "the recording never showed";
  EXPECT_THAT(asked, testing::HasSubstr("Recording in progress"));
  expectOneFinalisedCallThatPlays();
}

void DesktopRecording::expectOneFinalisedCallThatPlays() {
  EXPECT_FALSE(application_.IsCaptureActive());
  auto store = storage::OpenSQLite(tmp_.file("velmora.sqlite")).value();
  auto ended = store->ListEndedCalls(core::Context()).value();
  ASSERT_EQ(ended.size(), 1u) << "the call is finalised";
  auto call = store->GetCall(core::Context(), ended[0].ID).value();
  store->Close();
  ASSERT_FALSE(call.AudioPath.empty());
  auto probe = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                                   "default=noprint_wrappers=1:nokey=1",
                                                   tmp_.path() + "/" + call.AudioPath});
  ASSERT_TRUE(probe && probe->status.success()) << "the recording plays";
  EXPECT_GT(std::atof(probe->out.c_str()), 1.0);
}

}  // namespace
