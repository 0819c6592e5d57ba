// Binding a session (or the speech-to-text test) to the cloud's speech-to-text
// proxy: a live-session lease gives the address, the account's access token is
// the credential (current at every connection), and a lease task renews the lease
// until the run ends.
#include "app/app.hpp"
#include "core/strings.hpp"
#include "velmora/client.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

constexpr auto kAccountCallTimeout = 20s;
constexpr auto kLeaseRenewEvery = 240s;
constexpr auto kLeaseRenewTimeout = 15s;
constexpr auto kLeaseCloseTimeout = 5s;

// Closing runs after the session's cancellation, so it gets a context of its own.
void closeLease(velmora::Client& client, const std::string& leaseID) {
  auto [closeCtx, cancel] = core::withTimeout(core::Context(), kLeaseCloseTimeout);
  (void)client.CloseLiveSession(closeCtx, leaseID);
}

// The account's access token as the proxy's credential, taken at every connection:
// refreshed when due, and refreshed at once when the proxy refused it. A session
// therefore outlives any one token.
config::ProxyCredential accountCredential(std::shared_ptr<velmora::Client> client) {
  return [client = std::move(client)](const core::Context& ctx, std::string_view rejected) -> core::Result<std::string> {
    constexpr std::string_view kBearer = "Bearer ";
    if (rejected.starts_with(kBearer)) rejected.remove_prefix(kBearer.size());
    auto [callCtx, cancel] = core::withTimeout(ctx, kAccountCallTimeout);
    return std::string(kBearer) + TRY(client->AccessToken(callCtx, rejected));
  };
}

}  // namespace

Status SessionService::bindSTTProxy(const core::Context& ctx, config::Config& cfg, std::string_view name) {
  auto client = TRY(velmoraAPI());
  {
    auto [callCtx, cancel] = core::withTimeout(ctx, kAccountCallTimeout);
    auto status = TRY(client->Status(callCtx));
    if (!status.Connected) return core::fail("connect a Velmora account before transcription");
  }
  velmora::LiveSessionLease lease;
  {
    auto [callCtx, cancel] = core::withTimeout(ctx, kAccountCallTimeout);
    auto created = client->CreateLiveSession(callCtx, name);
    if (!created) {
      if (velmora::IsAPIUnavailable(created.error())) return core::fail("transcription isn't available on this server yet");
      return core::fail(created.error());
    }
    lease = std::move(*created);
  }
  std::string url = core::trim(lease.STTWSURL);
  auto token = client->AccessToken(ctx);
  if (url.empty() || !token) closeLease(*client, lease.ID);
  if (url.empty()) return core::fail("velmora host did not return an STT proxy URL");
  if (!token) return core::fail(token.error());

  cfg.STTProxyURL = url;
  cfg.STTProxyAuth = accountCredential(client);
  goBackground([this, client, leaseID = lease.ID, ctx](const core::Context&) { keepLiveLease(ctx, *client, leaseID); });
  return core::ok();
}

void SessionService::keepLiveLease(const core::Context& ctx, velmora::Client& client, const std::string& leaseID) {
  auto log = sessionLogger("stt");
  while (clock_->sleep(ctx, kLeaseRenewEvery)) {
    auto [renewCtx, cancel] = core::withTimeout(ctx, kLeaseRenewTimeout);
    if (auto renewed = client.RenewLiveSession(renewCtx, leaseID); !renewed)
      log.warn("live lease renew failed", {{"err", renewed.error()}, {"lease_id", leaseID}});
  }
  closeLease(client, leaseID);
}

}  // namespace app
