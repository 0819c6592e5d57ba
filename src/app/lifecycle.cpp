// Construction, the shell hooks, the version and the quit-blocking rule.
#include "app/app.hpp"

#include <thread>

#include "config/baked.hpp"
#include "core/strings.hpp"

namespace app {

namespace {
constexpr const char* kBaseTitle = "Velmora Live";
}

App::App(AppOptions opts) : clock_(opts.clock), liveSyncOnStartup_(opts.liveSync) {
  auto [ctx, cancel] = core::withCancel(core::Context());
  appCtx_ = ctx;
  cancelApp_ = cancel;
}

App::~App() {
  cancelApp_();
  // Background pulls use this object until they return; cancellation ends them promptly.
  liveSyncTasks_.waitFor(std::chrono::hours(1));
  // Background tasks hold `this`; each is bounded by its own time limit.
  background_.waitFor(std::chrono::seconds(30));
}

void App::goBackground(std::function<void(const core::Context&)> fn) {
  background_.add();
  std::thread([this, fn = std::move(fn)] {
    fn(appCtx_);
    background_.done();
  }).detach();
}

std::string appTitleFromBranch(std::string_view gitOutput) {
  auto branch = core::trim(gitOutput);
  return branch.empty() ? kBaseTitle : std::string(kBaseTitle) + " [" + branch + "]";
}

std::string appTitle() {
  auto [ctx, cancel] = core::withTimeout(core::Context(), std::chrono::seconds(5));
  auto run = core::runCapture(ctx, {"git", "branch", "--show-current"});
  if (!run || !run->status.success()) return kBaseTitle;
  return appTitleFromBranch(run->out);
}

std::string versionText(std::string_view baked) {
  auto v = core::trim(baked);
  return v.empty() ? "dev" : v;
}

std::string App::AppVersion() const { return versionText(config::bakedVersion); }

void App::startup(Shell* shell) {
  shell_.store(shell);
  logging::Component("app").info("shell started");
  if (liveSyncOnStartup_) startLiveSync(appCtx_);
  ensureSearchIndex();
}

void App::shutdown() {
  logging::Component("app").info("shell shutting down");
  // Audio work stops first, while the application's context still lets the
  // session's final store writes and its "Stopped" status through.
  StopSTTTest();
  StopSoundCheckPlayback();
  (void)StopSoundCheck();
  StopSession();
  cancelApp_();
  // The shell is destroyed after this hook returns; later emissions must not reach it.
  shell_.store(nullptr);
}

bool App::shouldBlockQuit() {
  switch (quitState.load()) {
    case kQuitStopping: return true;
    case kQuitAllowed: return false;
    default: break;
  }
  std::lock_guard lock(mu);
  return static_cast<bool>(cancel);
}

bool App::beforeClose() {
  if (!shouldBlockQuit()) return false;
  emit(events::kRecordingExitBlocked, events::ErrorPayload{"Recording in progress"});
  return true;
}

}  // namespace app
