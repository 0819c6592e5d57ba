// Test fixture: a private dev cloud (tools/devcloud/devcloud.py under Debian's
// python3) on free ports, started for one test binary or test and killed at
// the end, with helpers for its admin API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"

namespace testsupport {

struct HTTPReply {
  int status = 0;
  std::string body;
};

// A minimal HTTP/1.1 exchange with 127.0.0.1:port (Connection: close); status 0 when it failed.
// `headers`: extra header lines, each ending in "\r\n".
HTTPReply httpExchange(int port, const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& contentType = "application/json", const std::string& headers = "");

// An unused TCP port on 127.0.0.1 at the time of the call.
int freePort();

class DevCloud {
 public:
  struct Options {
    bool autoApprove = false;
    std::vector<std::string> extraArgs;
  };
  DevCloud();
  explicit DevCloud(Options opts);  // throws std::runtime_error when it does not come up
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  int apiPort() const { return apiPort_; }
  int webPort() const { return webPort_; }
  std::string apiURL() const;  // http://127.0.0.1:<api port>
  std::string webURL() const;
  // The VELMORA_LOCAL_HOST value that makes the application target this cloud.
  std::string localHostSpec() const;

  // Admin API: the parsed JSON answer; throws on a non-2xx answer.
  core::Json admin(const std::string& method, const std::string& path, const std::string& body = "");
  void reset();
  void config(const std::string& json);  // POST /__admin/config
  void fault(const std::string& json);   // POST /__admin/faults
  core::Json requests(const std::string& path = "");  // raw path, e.g. "/oauth/token"
  core::Json uploads();
  core::Json issueTokens();                            // {"access_token", "refresh_token", "expires_in"}
  void approve(const std::string& userCode = "");      // the only pending login when empty
  void deny(const std::string& userCode = "");

 private:
  struct Proc;
  std::unique_ptr<Proc> proc_;
  int apiPort_ = 0, webPort_ = 0;
};

}  // namespace testsupport
