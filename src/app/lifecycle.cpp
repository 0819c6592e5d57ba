// Construction, the shell hooks, the version and the quit-blocking rule.
#include "app/app.hpp"

#include "config/baked.hpp"
#include "core/strings.hpp"

namespace app {

namespace {
constexpr const char* kBaseTitle = "Velmora Live";
}

App::App(AppOptions opts) : App(opts, core::withCancel(core::Context())) {}

App::App(AppOptions opts, std::pair<core::Context, core::Canceler> root)
    : clock_(opts.clock),
      appCtx_(root.first),
      cancelApp_(root.second),
      background_(appCtx_),
      store_(*clock_, background_, [this] { return currentStore(); }, [this] { return sessions_.currentReadStore(); }),
      search_(store_),
      account_(*clock_, appCtx_, [this] { sync_.pullNow(); }),
      sync_({.clock = *clock_,
             .appCtx = appCtx_,
             .store = store_,
             .account = account_,
             .events = events_,
             .background = background_,
             .emitError = [this](std::string_view message) { emitError(message); }}),
      sessions_({.clock = clock_,
                 .appCtx = appCtx_,
                 .events = events_,
                 .background = background_,
                 .store = store_,
                 .account = account_,
                 .saveSettings = [this](const config::AppSettingsPayload& p) { return SaveAppSettings(p); },
                 .snapshotGuide = [this](storage::SQLiteStore& s, int64_t projectID, int64_t callID,
                                         int minutes) { snapshotGuide(s, projectID, callID, minutes); }}),
      liveSyncOnStartup_(opts.liveSync) {}

App::~App() {
  cancelApp_();
  // Background tasks hold `this`; cancellation ends them promptly, each within its own limit.
  if (!background_.waitAll()) logging::Component("app").error("background work outlived the exit bound");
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
  events_.attach(shell);
  logging::Component("app").info("shell started");
  if (liveSyncOnStartup_) startLiveSync(appCtx_);
  store_.ensureSearchIndex();
}

void App::shutdown() {
  logging::Component("app").info("shell shutting down");
  // Audio work stops first, while the application's context still lets the
  // session's final store writes and its "Stopped" status through.
  StopSTTTest();
  StopSoundCheckPlayback();
  (void)StopSoundCheck();
  (void)StopSession();
  cancelApp_();
  // The shell is destroyed after this hook returns; later emissions must not reach it.
  events_.attach(nullptr);
}

bool App::beforeClose() {
  if (!shouldBlockQuit()) return false;
  emit(events::kRecordingExitBlocked, events::ErrorPayload{"Recording in progress"});
  return true;
}

}  // namespace app
