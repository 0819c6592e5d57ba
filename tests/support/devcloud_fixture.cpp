/*
 * Runs the dev cloud script as a child process on two local ports and controls it over blocking
 * HTTP on plain sockets. The constructor picks the ports, starts the child and returns only once
 * both ports answer, so the other methods can assume a running server. The helpers for faults,
 * settings, recorded requests, tokens and logins all go through admin(), which turns a failed
 * exchange into an exception. Each exchange opens its own connection, and the destructor stops the
 * child and waits for it.
 */
#include "devcloud_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "source_tree.hpp"

namespace testsupport {

namespace {

// Returns a connected socket that the caller must close, or -1 when nobody accepts on the port.
// SOCK_CLOEXEC keeps the descriptor out of programs started later.
int connectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string devcloudScript() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("VELMORA_DEVCLOUD"); env && *env) return env;
  return sourceFile("tools/devcloud/devcloud.py");
}

}  // namespace

// Sends one request and reads until the server closes, which "Connection: close" asks for.
// Failures to connect, send or recognise the reply all give the default reply with status 0. The
// body is returned as received, with no decoding of chunks.
HTTPReply httpExchange(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& contentType,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = connectLocal(port);
  if (fd < 0) return {};
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    // send may take only part of the data, so off advances by what was accepted. MSG_NOSIGNAL
    // turns a closed peer into an error return, where SIGPIPE would end the whole test binary.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return {};
    }
    off += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  HTTPReply reply;
  auto headerEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) return {};
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 204 No Content" yields 204.
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 from the zeroed address lets the kernel choose, and getsockname then reads the choice
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Defined here so that the header need not know core::Process. The destructor must therefore stay
// in this file, where the type is complete.
struct DevCloud::Proc {
  core::Process process;
};

DevCloud::DevCloud() : DevCloud(Options{}) {}

DevCloud::DevCloud(Options opts) {
  auto script = devcloudScript();
  // A port picked here can be taken before the child binds it; then try again.
  for (int attempt = 0; attempt < 3 && !proc_; ++attempt) {
    apiPort_ = freePort();
    webPort_ = freePort();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--api-port", std::to_string(apiPort_),
                                     "--web-port", std::to_string(webPort_), "--quiet",
                                     "--parent-pid", std::to_string(::getpid())};
    if (opts.autoApprove) argv.push_back("--auto-approve");
    argv.insert(argv.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    // Standard error is passed through, so a Python traceback shows up in the test output.
    auto started = core::Process::start({.argv = argv, .stdoutTo = core::Output::null(), .stderrTo = core::Output::inherit()});
    if (!started) throw std::runtime_error("start dev cloud: " + started.error().message());
    auto proc = std::make_unique<Proc>(Proc{std::move(*started)});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A child that exits early, for instance because its port was taken, ends the wait at once and
    // leads to a new attempt with new ports. One that merely hangs uses up the 15 seconds.
    while (std::chrono::steady_clock::now() < deadline && !proc->process.exited()) {
      if (httpExchange(apiPort_, "GET", "/__admin/health").status == 200) {
        if (int web = connectLocal(webPort_); web >= 0) {
          ::close(web);
          // proc_ is set only after both ports have answered. It ends the outer loop and marks
          // success for the check below.
          proc_ = std::move(proc);
          break;
        }
      }
      // Python needs a few hundred milliseconds to import aiohttp; nothing to wait on but the socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!proc_) throw std::runtime_error("dev cloud did not come up");
}

DevCloud::~DevCloud() {
  if (proc_) {
    // Signal 15 is SIGTERM, and waiting afterwards collects the child so that no zombie stays
    // behind.
    proc_->process.kill(15);
    (void)proc_->process.wait();
  }
}

std::string DevCloud::apiURL() const { return "http://127.0.0.1:" + std::to_string(apiPort_); }
std::string DevCloud::webURL() const { return "http://127.0.0.1:" + std::to_string(webPort_); }
std::string DevCloud::localHostSpec() const {
  return "local_" + std::to_string(apiPort_) + "|" + std::to_string(webPort_);
}

core::Json DevCloud::admin(const std::string& method, const std::string& path, const std::string& body) {
  auto reply = httpExchange(apiPort_, method, path, body);
  // A failed exchange has status 0 and so throws here as well.
  if (reply.status < 200 || reply.status > 299)
    throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(reply.status) + " " + reply.body);
  return core::Json::parse(reply.body);
}

void DevCloud::reset() { admin("POST", "/__admin/reset"); }
void DevCloud::config(const std::string& json) { admin("POST", "/__admin/config", json); }
void DevCloud::fault(const std::string& json) { admin("POST", "/__admin/faults", json); }
core::Json DevCloud::requests(const std::string& path) {
  std::string query;
  // The server decodes the query once, so each percent sign is escaped to survive it: a%20b is
  // sent as a%2520b and arrives as a%20b. Only the percent sign is treated this way.
  for (char c : path) query += (c == '%') ? std::string("%25") : std::string(1, c);
  return admin("GET", path.empty() ? "/__admin/requests" : "/__admin/requests?path=" + query);
}
core::Json DevCloud::uploads() { return admin("GET", "/__admin/uploads"); }
core::Json DevCloud::issueTokens() { return admin("POST", "/__admin/tokens"); }
void DevCloud::approve(const std::string& userCode) {
  admin("POST", "/__admin/device/approve", core::Json{{"user_code", userCode}}.dump());
}
void DevCloud::deny(const std::string& userCode) {
  admin("POST", "/__admin/device/deny", core::Json{{"user_code", userCode}}.dump());
}

}  // namespace testsupport
