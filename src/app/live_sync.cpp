// The application's side of the pull loop: started by the start-up hook, an
// immediate pull after login, the pull status for the interface, and the two
// ways the push operations obtain a connected client.
#include <thread>

#include "app/app.hpp"
#include "app/user_errors.hpp"
#include "config/config.hpp"
#include "livesync/pull.hpp"
#include "storage/store.hpp"
#include "velmora/client.hpp"

namespace app {

namespace {
constexpr auto kLoopInterval = std::chrono::seconds(30);
constexpr auto kImmediatePullLimit = std::chrono::seconds(120);
}  // namespace

livesync::Deps App::liveSyncDeps() {
  return livesync::Deps{
      .OpenStore = [this] { return storage::OpenSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = clock_}); },
      .Client = [this] { return velmoraAPI(); },
      .Clock = clock_,
  };
}

void App::startLiveSync(const core::Context& ctx) {
  auto deps = liveSyncDeps();
  deps.Interval = kLoopInterval;
  liveSyncTasks_.add();
  std::thread([this, ctx, deps] {
    livesync::Run(ctx, deps);
    liveSyncTasks_.done();
  }).detach();
}

void App::pullLiveSyncNow() {
  liveSyncTasks_.add();
  std::thread([this] {
    auto [ctx, cancel] = core::withTimeout(appCtx_, kImmediatePullLimit);
    if (livesync::Pull(ctx, liveSyncDeps()) && hasShell()) emitNoPayload(events::kLiveSyncPulled);
    liveSyncTasks_.done();
  }).detach();
}

Result<storage::LiveSyncStatus> App::GetLiveSyncStatus() {
  auto opened = storage::OpenExistingSQLite(config::LoadDBPath(), storage::OpenOptions{.clock = clock_});
  if (!opened) {
    if (errors::is(opened.error(), storage::ErrSQLiteNotExist())) return storage::LiveSyncStatus{.Status = "idle"};
    return core::fail(opened.error());
  }
  auto st = (*opened)->GetLiveSyncStatus(ctx());
  (*opened)->Close();
  if (!st) return st;
  // However the server said it, a missing API reads as one state without error text.
  if (st->Status == "unavailable" || velmora::LooksLikeUnavailablePage(st->LastError)) {
    st->Status = "unavailable";
    st->LastError.clear();
  }
  st->LastError = userErrorText(st->LastError);  // the row and the log keep the technical text
  return st;
}

Result<std::pair<std::shared_ptr<velmora::Client>, bool>> App::liveSyncClient(const core::Context& ctx) {
  auto client = TRY(velmoraAPI());
  auto status = TRY(client->Status(ctx));
  return std::pair{client, status.Connected};
}

Result<std::shared_ptr<velmora::Client>> App::requireOnlineLiveSync(const core::Context& ctx) {
  auto [client, connected] = TRY(liveSyncClient(ctx));
  if (!connected) return core::fail(velmora::ErrNotConnected());
  return client;
}

}  // namespace app
