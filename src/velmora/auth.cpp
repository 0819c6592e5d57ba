// The account token: single-flight refresh, the device login, status and
// disconnect. `mu_` is never held across a network exchange, only across the
// token file write so a token is on disk before it is used.
#include "velmora/client.hpp"

#include <nlohmann/json.hpp>

#include "velmora/token_store.hpp"

namespace velmora {

namespace {
// Keeps the account token in memory and on disk and hands out a usable access token. AccessToken
// returns the held one while fresh() accepts it; otherwise one caller refreshes with mu_ released,
// and the others wait on that round's RefreshSignal and look again. The device login stores its
// token through setToken, and Disconnect clears both copies. After an unlocked stretch token_ must
// be read again, since a login or disconnect may have changed it.
constexpr const char* kClientID = "velmorik";
constexpr auto kFreshMargin = std::chrono::seconds(30);

// A default ExpiresAt means no known expiry and passes. Otherwise more than 30 seconds must
// remain: with 31 left the token is used, with exactly 30 it counts as stale.
bool fresh(const Token& t, TimePoint now, std::string_view rejected) {
  return !t.AccessToken.empty() && t.AccessToken != rejected &&
         (t.ExpiresAt == TimePoint{} || now + kFreshMargin < t.ExpiresAt);
}

std::string stringMember(const core::Json& j, const char* key) {
  auto it = j.is_object() ? j.find(key) : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

// One object per refresh round. Waiters hold their own shared_ptr, so a later round that replaces
// refreshDone_ can't take away the signal they sleep on.
struct Client::RefreshSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;
};

Token Client::tokenFromResponse(const core::Json& answer, const std::string& usedRefreshToken) const {
  Token t;
  t.AccessToken = stringMember(answer, "access_token");
  t.RefreshToken = stringMember(answer, "refresh_token");
  // A refresh answer may omit the refresh token, and then the old one stays in use. The device
  // login has no old one and passes an empty string.
  if (t.RefreshToken.empty()) t.RefreshToken = usedRefreshToken;
  int64_t expiresIn = 0;
  if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number_integer()) expiresIn = it->get<int64_t>();
  t.ExpiresAt = clock_->now() + std::chrono::seconds(expiresIn);
  return t;
}

core::Status Client::setToken(const Token& token) {
  std::lock_guard lock(mu_);
  TRY(saveToken(tokenPath_, token));
  token_ = token;
  return {};
}

core::Result<std::string> Client::AccessToken(const core::Context& ctx, std::string_view rejected) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (!token_) return core::fail(ErrNotConnected());
    if (fresh(*token_, clock_->now(), rejected)) return token_->AccessToken;
    if (token_->RefreshToken.empty()) return core::fail(ErrNotConnected());
    if (refreshing_) {
      auto signal = refreshDone_;
      lock.unlock();
      std::unique_lock wait(signal->mu);
      if (!ctx.wait(wait, signal->cv, [&] { return signal->fired; })) return core::fail(*ctx.err());
      // Start over from the held token: if that refresh failed, this caller may run the next round
      // itself.
      continue;
    }
    refreshing_ = true;
    refreshDone_ = std::make_shared<RefreshSignal>();
    auto usedRefresh = token_->RefreshToken;
    lock.unlock();

    core::Json answer;
    auto st = postForm(ctx, "/oauth/token",
                       {{"grant_type", "refresh_token"}, {"client_id", kClientID}, {"refresh_token", usedRefresh}},
                       &answer);

    lock.lock();
    refreshing_ = false;
    {
      // Taken while mu_ is held. Waiters release mu_ before they lock the signal, so the two locks
      // can't deadlock.
      std::lock_guard fire(refreshDone_->mu);
      refreshDone_->fired = true;
    }
    refreshDone_->cv.notify_all();
    // A Disconnect during the exchange wins: the new token is neither kept nor written to the
    // file.
    if (!token_) return core::fail(ErrNotConnected());
    // A device login may have finished during the exchange; its fresh token is preferred to this
    // round's answer or error.
    if (fresh(*token_, clock_->now(), rejected)) return token_->AccessToken;
    if (!st) {
      // The service no longer accepts this refresh token, so the login is dropped. Other failures
      // keep it, and a later call can try again.
      if (auto* h = st.error().as<HTTPError>(); h && h->Code == "invalid_grant") {
        token_.reset();
        (void)removeToken(tokenPath_);
        return core::fail(ErrNotConnected());
      }
      return core::fail(st.error());
    }
    auto next = tokenFromResponse(answer, usedRefresh);
    if (next.AccessToken.empty()) return core::fail("velmora: refresh response has no access token");
    TRY(saveToken(tokenPath_, next));
    token_ = next;
    return next.AccessToken;
  }
}

core::Result<DeviceAuthorization> Client::StartDeviceFlow(const core::Context& ctx) {
  core::Json answer;
  TRY(postForm(ctx, "/oauth/device/code", {{"client_id", kClientID}, {"scope", "api:interviews"}}, &answer));
  DeviceAuthorization d;
  try {
    d = answer.get<DeviceAuthorization>();
  } catch (const std::exception& e) {
    return core::fail(core::wrap("decode Velmora response", core::Error(e.what())));
  }
  if (d.DeviceCode.empty() || d.UserCode.empty() || d.VerificationURI.empty())
    return core::fail("velmora: incomplete device authorization response");
  if (d.Interval <= 0) d.Interval = 5;
  return d;
}

// Polls once per call. A login still pending comes back as postForm's error, and repeating the
// call is up to the caller.
core::Status Client::PollDeviceFlow(const core::Context& ctx, std::string_view deviceCode) {
  core::Json answer;
  TRY(postForm(ctx, "/oauth/token",
               {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                {"client_id", kClientID},
                {"device_code", std::string(deviceCode)}},
               &answer));
  auto token = tokenFromResponse(answer, "");
  if (token.AccessToken.empty()) return core::fail("velmora: token response has no access token");
  return setToken(token);
}

core::Result<AccountStatus> Client::Status(const core::Context& ctx) {
  auto token = AccessToken(ctx);
  if (token) return AccountStatus{true};
  if (token.error().is(ErrNotConnected())) return AccountStatus{false};
  return core::fail(token.error());
}

core::Status Client::Disconnect() {
  std::lock_guard lock(mu_);
  token_.reset();
  return removeToken(tokenPath_);
}

}  // namespace velmora
