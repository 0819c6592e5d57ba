// One HTTP exchange over libcurl, behind a curl-free interface: byte or
// streamed request bodies, an overall time-out, cancellation by context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velmora {

struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as is
  // A streamed body instead: fills the buffer and returns the count, 0 at the end.
  std::function<core::Result<std::size_t>(char*, std::size_t)> bodyReader;
  std::size_t maxResponseBytes = static_cast<std::size_t>(-1);  // the rest is discarded
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};

class Transport {
 public:
  explicit Transport(std::chrono::milliseconds timeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Checks that `url` can be requested at all (the "build request" step).
  static core::Status checkURL(const std::string& url);
  // Performs the exchange. Errors: the context's error, the body reader's
  // error, or a transport failure carrying a NetworkError payload.
  core::Result<HTTPResponse> perform(const core::Context& ctx, const HTTPRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
