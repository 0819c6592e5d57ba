// The cloud account service: the per-target client cache, the device login,
// account status and disconnect.
#include <nlohmann/json.hpp>

#include "app/services/account_service.hpp"
#include "app/shell.hpp"
#include "logging/logger.hpp"
#include "velmora/client.hpp"
#include "velmora/endpoint.hpp"

namespace app {

namespace {

// Limits one whole operation, not one request: status() and a successful poll() spend the same 20
// seconds on the exchange and the account lookup after it.
constexpr auto kAccountTimeout = std::chrono::seconds(20);

// Fractions are dropped, not rounded: 12:00:05.900 is written as 12:00:05.
std::string utcSeconds(core::WallClock::time_point t) {
  return velmora::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t), /*utc=*/true);
}

// An empty value leaves its key out of the object, so readers must expect missing keys rather than
// empty strings.
void putIfSet(core::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Errors that are not HTTP errors give an empty code, which matches none of the codes poll()
// handles, so poll() returns them unchanged.
std::string httpErrorCode(const core::Error& err) {
  auto* h = err.as<velmora::HTTPError>();
  return h ? h->Code : "";
}

}  // namespace

void to_json(core::Json& j, const VelmoraDeviceFlow& v) {
  j = core::Json{{"userCode", v.UserCode},
                 {"verificationUri", v.VerificationURI},
                 {"verificationUriComplete", v.VerificationURIComplete},
                 {"expiresAt", v.ExpiresAt},
                 {"pollAfterSeconds", v.PollAfterSeconds}};
}

void to_json(core::Json& j, const VelmoraAccountStatus& v) {
  j = core::Json{{"state", v.State}, {"connected", v.Connected}};
  putIfSet(j, "username", v.Username);
  putIfSet(j, "plan", v.Plan);
  putIfSet(j, "webUrl", v.WebURL);
  putIfSet(j, "target", v.Target);
  putIfSet(j, "baseUrl", v.BaseURL);
  putIfSet(j, "userCode", v.UserCode);
  putIfSet(j, "expiresAt", v.ExpiresAt);
  if (v.PollAfterSeconds != 0) j["pollAfterSeconds"] = v.PollAfterSeconds;
  putIfSet(j, "verificationUri", v.VerificationURI);
  putIfSet(j, "verificationUriComplete", v.VerificationURIComplete);
}

// Resolves the active endpoint on every call, before taking the lock, so a changed target is
// noticed here even without reset(). A failed build leaves the old cache in place.
Result<std::shared_ptr<velmora::Client>> AccountService::api() {
  auto endpoint = TRY(velmora::ActiveEndpoint());
  auto path = TRY(velmora::TokenPathForTarget(endpoint.ID));
  std::lock_guard lock(mu_);
  if (client_ && (clientTarget_.empty() || clientTarget_ == endpoint.ID)) {
    clientTarget_ = endpoint.ID;
    return client_;
  }
  auto client = TRY(velmora::Client::NewWithOptions(endpoint.BaseURL, endpoint.WebURL, path));
  client_ = client;
  clientTarget_ = endpoint.ID;
  // The pending login was issued through the previous client, so its device code must not be
  // polled through the new one.
  device_.reset();
  deviceExpiresAt_ = {};
  return client;
}

// Operations already running keep the old client through their own shared pointer; the next api()
// builds a new one.
void AccountService::reset() {
  std::lock_guard lock(mu_);
  client_.reset();
  clientTarget_.clear();
  device_.reset();
  deviceExpiresAt_ = {};
}

Result<VelmoraDeviceFlow> AccountService::startDeviceFlow() {
  auto client = TRY(api());
  auto [ctx, cancel] = core::withTimeout(appCtx_, kAccountTimeout);
  auto device = TRY(client->StartDeviceFlow(ctx));
  // Counted from the reply's arrival: a reply at 12:00:00 with ExpiresIn 900 expires at 12:15:00.
  auto expiry = clock_.now() + std::chrono::seconds(device.ExpiresIn);
  {
    std::lock_guard lock(mu_);
    // Each login gets a new object, because poll() tells logins apart by pointer.
    device_ = std::make_shared<const velmora::DeviceAuthorization>(device);
    deviceExpiresAt_ = expiry;
  }
  return VelmoraDeviceFlow{device.UserCode, device.VerificationURI, device.VerificationURIComplete,
                           utcSeconds(expiry), device.Interval};
}

Result<VelmoraDeviceFlow> AccountService::connect(Shell* shell) {
  auto flow = TRY(startDeviceFlow());
  auto url = flow.VerificationURIComplete.empty() ? flow.VerificationURI : flow.VerificationURIComplete;
  // Without a shell or an address the login still stands, and the caller can show the code and
  // address from the returned flow.
  if (shell && !url.empty()) shell->openURL(url);
  return flow;
}

namespace {

// Target and API origin of the active endpoint, when there is one.
void withTargetMeta(VelmoraAccountStatus& st) {
  // A failed lookup is not an error here: both fields stay empty and to_json omits them.
  if (auto ep = velmora::ActiveEndpoint()) {
    st.Target = ep->ID;
    st.BaseURL = ep->BaseURL;
  }
}

VelmoraAccountStatus pendingStatus(const velmora::DeviceAuthorization& device, core::WallClock::time_point expiry) {
  VelmoraAccountStatus st{.State = "authorization_pending"};
  st.UserCode = device.UserCode;
  st.ExpiresAt = utcSeconds(expiry);
  st.PollAfterSeconds = device.Interval;
  st.VerificationURI = device.VerificationURI;
  st.VerificationURIComplete = device.VerificationURIComplete;
  withTargetMeta(st);
  return st;
}

// Connected, with the account's name and plan when the service gives them.
VelmoraAccountStatus connectedStatus(velmora::Client& client, const velmora::Endpoint& ep, const core::Context& ctx) {
  VelmoraAccountStatus st{.State = "connected", .Connected = true};
  st.Target = ep.ID;
  st.BaseURL = ep.BaseURL;
  st.WebURL = ep.WebURL;
  // A failed lookup only leaves the name and plan empty; the account still counts as connected.
  if (auto account = client.GetLiveSyncAccount(ctx)) {
    st.Username = account->Username;
    st.Plan = account->Plan;
  }
  return st;
}

}  // namespace

Result<VelmoraAccountStatus> AccountService::status() {
  auto endpoint = TRY(velmora::ActiveEndpoint());
  auto client = TRY(api());
  auto [ctx, cancel] = core::withTimeout(appCtx_, kAccountTimeout);
  auto status = TRY(client->Status(ctx));
  if (status.Connected) return connectedStatus(*client, endpoint, ctx);
  {
    std::lock_guard lock(mu_);
    // A zero expiry means no known limit. A login past its expiry is skipped here but not cleared;
    // poll() does that.
    if (device_ && (deviceExpiresAt_ == core::WallClock::time_point{} ||
                          clock_.now() < deviceExpiresAt_)) {
      auto st = pendingStatus(*device_, deviceExpiresAt_);
      // Replaces what pendingStatus looked up with the endpoint read at the start, as the other
      // results of this method use.
      st.Target = endpoint.ID;
      st.BaseURL = endpoint.BaseURL;
      return st;
    }
  }
  return VelmoraAccountStatus{.State = "disconnected", .Target = endpoint.ID, .BaseURL = endpoint.BaseURL};
}

// Works on a snapshot of the pending login, so the lock is free during the exchange. Another
// thread may start or drop a login meanwhile, hence the pointer comparison before each later
// change to device_.
Result<VelmoraAccountStatus> AccountService::poll() {
  auto client = TRY(api());
  std::shared_ptr<const velmora::DeviceAuthorization> device;
  core::WallClock::time_point expiry;
  {
    std::lock_guard lock(mu_);
    device = device_;
    expiry = deviceExpiresAt_;
  }
  if (!device) return status();

  // Forgets the polled login unless a newer one replaced it meanwhile.
  auto clearPending = [&] {
    std::lock_guard lock(mu_);
    // The local pointer keeps the polled object alive, so a newer login can't reuse its address
    // and be mistaken for it.
    if (device_ == device) {
      device_.reset();
      deviceExpiresAt_ = {};
    }
  };
  // "expired" or "access_denied" unless the account is connected after all.
  auto statusOr = [&](const char* fallback) -> Result<VelmoraAccountStatus> {
    // Call without holding mu_, since status() locks it. The fallback state is reported once: with
    // the login cleared, the next poll() goes straight to status().
    auto st = TRY(status());
    if (st.Connected) return st;
    return VelmoraAccountStatus{.State = fallback};
  };

  // The exact moment of expiry already counts as expired, and no poll is sent.
  if (expiry != core::WallClock::time_point{} && clock_.now() >= expiry) {
    clearPending();
    return statusOr("expired");
  }
  auto [ctx, cancel] = core::withTimeout(appCtx_, kAccountTimeout);
  auto polled = client->PollDeviceFlow(ctx, device->DeviceCode);
  if (!polled) {
    auto code = httpErrorCode(polled.error());
    if (code == "authorization_pending") return pendingStatus(*device, expiry);
    if (code == "slow_down") {
      // The stored object is const and shared, so the longer interval goes into a copy. An
      // interval of 5 becomes 10, then 15 if the service asks again.
      auto slower = std::make_shared<velmora::DeviceAuthorization>(*device);
      slower->Interval += 5;
      std::lock_guard lock(mu_);
      if (device_ == device) device_ = slower;
      return pendingStatus(*slower, expiry);
    }
    if (code == "expired_token") {
      clearPending();
      return statusOr("expired");
    }
    if (code == "access_denied") {
      clearPending();
      return statusOr("access_denied");
    }
    // Other failures, such as a lost connection, keep the pending login, so the next poll can try
    // again.
    return std::unexpected(polled.error());
  }
  clearPending();
  logging::Component("app").info("velmora account connected");
  // Runs with mu_ released and the login already cleared, so the callback may call this service.
  if (onConnected_) onConnected_();
  auto endpoint = TRY(velmora::ActiveEndpoint());
  return connectedStatus(*client, endpoint, ctx);
}

// Drops the pending login first, so a later poll() reports the plain status. The cached client
// stays for the next login.
Status AccountService::disconnect() {
  auto client = TRY(api());
  {
    std::lock_guard lock(mu_);
    device_.reset();
    deviceExpiresAt_ = {};
  }
  return client->Disconnect();
}

}  // namespace app
