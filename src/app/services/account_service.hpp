// The cloud account: the client of the active target (built on first use and kept
// while the target stays), the device login the interface drives (start, open the
// browser, poll), the account status and disconnecting.
//
// Lock: `mu_` guards the client cache and the pending login; it is never held
// across a network exchange or a call into another service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace velmora {
class Client;
struct DeviceAuthorization;
}  // namespace velmora

namespace app {

class Shell;

using core::Result;
using core::Status;

struct VelmoraDeviceFlow {
  std::string UserCode, VerificationURI, VerificationURIComplete;
  std::string ExpiresAt;  // UTC, RFC 3339 with whole seconds
  int PollAfterSeconds = 0;
};
void to_json(core::Json& j, const VelmoraDeviceFlow& v);

// State "connected", "disconnected", "authorization_pending", "expired" or "access_denied".
struct VelmoraAccountStatus {
  std::string State;
  bool Connected = false;
  std::string Username, Plan, WebURL, Target, BaseURL;
  std::string UserCode, ExpiresAt;
  int PollAfterSeconds = 0;
  std::string VerificationURI, VerificationURIComplete;
};
void to_json(core::Json& j, const VelmoraAccountStatus& v);

class AccountService {
 public:
  // onConnected runs once a polled login connects the account.
  AccountService(core::Clock& clock, core::Context appCtx, std::function<void()> onConnected)
      : clock_(clock), appCtx_(std::move(appCtx)), onConnected_(std::move(onConnected)) {}

  // The cached client of the active target (built on first use).
  Result<std::shared_ptr<velmora::Client>> api();
  // Forgets the cached client and any pending login (the target changed).
  void reset();
  Result<VelmoraDeviceFlow> startDeviceFlow();
  // Starts the login and opens its page in the user's browser through `shell` (when attached).
  Result<VelmoraDeviceFlow> connect(Shell* shell);
  Result<VelmoraAccountStatus> poll();
  Result<VelmoraAccountStatus> status();
  Status disconnect();

 private:
  core::Clock& clock_;
  core::Context appCtx_;
  std::function<void()> onConnected_;

  std::mutex mu_;
  std::shared_ptr<velmora::Client> client_;
  std::string clientTarget_;
  std::shared_ptr<const velmora::DeviceAuthorization> device_;
  core::WallClock::time_point deviceExpiresAt_;
};

}  // namespace app
