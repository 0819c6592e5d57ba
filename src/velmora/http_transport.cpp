// libcurl driver: one easy handle per exchange, run through a multi handle so
// a cancelled context wakes the wait at once; connections are shared per
// transport.
#include "velmora/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stop_token>

#include "velmora/errors.hpp"

namespace velmora {

namespace {

// Performs single HTTP exchanges through libcurl and returns the status and body, or an error.
// Each call of perform sets up an easy handle whose callbacks, onWrite and onRead, reach the
// request and the growing response through one Exchange on the stack. It then drives a multi
// handle until the transfer ends or the context is done. Impl keeps the share handle through which
// later calls reuse DNS entries and connections. Curl's global set-up has to run before the first
// handle or URL parser exists, so both the constructor and checkURL trigger it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  // Not owned: points at perform's argument, which stays alive for the whole transfer.
  const HTTPRequest* req;
  std::size_t bodyOffset = 0;
  // Curl itself reports just an aborted callback, so the reader's real error is parked here for
  // perform to return instead.
  std::optional<core::Error> bodyError;
  HTTPResponse resp;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The min keeps this unsigned subtraction from wrapping. With a limit of 10 and 8 bytes stored,
  // room is 2, and a chunk of 5 adds 2 bytes.
  auto room = ex->req->maxResponseBytes - std::min(ex->req->maxResponseBytes, ex->resp.body.size());
  ex->resp.body.append(data, std::min(len, room));
  // The full length is reported even when bytes were dropped, because curl fails the transfer on a
  // smaller count.
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto got = ex->req->bodyReader(buf, size * n);
  if (!got) {
    ex->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

core::Error transportError(CURLcode code, const char* detail) {
  // The error buffer stays empty when curl has no detail to give; the generic text of the code
  // then stands in.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  return core::Error::withPayload(text, NetworkError{static_cast<int>(code), code == CURLE_OPERATION_TIMEDOUT});
}

}  // namespace

struct Transport::Impl {
  std::chrono::milliseconds timeout;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's lock constant.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

Transport::Transport(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

// The destructor body runs before impl_ is released, so the lock callbacks still find their
// mutexes during the clean-up.
Transport::~Transport() { curl_share_cleanup(impl_->share); }

// Parses the URL without sending anything. With no flags set, a URL without a scheme, such as
// "example.com/x", is refused.
core::Status Transport::checkURL(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  auto rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return core::fail(curl_url_strerror(rc));
  return {};
}

core::Result<HTTPResponse> Transport::perform(const core::Context& ctx, const HTTPRequest& req) {
  TRY(ctx.check());
  Exchange ex{&req};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.bodyReader) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  } else if (req.body) {
    // The explicit size lets a body contain zero bytes. Curl does not copy the data, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  // This replaces just the method word, so PUT or DELETE keep the body set-up chosen above.
  if (req.method != "GET" || req.body || req.bodyReader) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());

  curl_slist* headers = nullptr;
  for (auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (req.bodyReader) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  curl_multi_add_handle(multi.get(), h);
  // Declaration order matters: on return the wake callback goes first, then the easy handle is
  // detached, and after that the multi handle, header list and easy handle are freed.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};
  std::stop_callback wake(ctx.token(), [m = multi.get()] { curl_multi_wakeup(m); });

  int running = 1;
  while (true) {
    if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return core::fail(core::Error::withPayload(curl_multi_strerror(mc), NetworkError{0, false}));
    if (!running) break;
    // Checked after the running test, so a transfer that finished in this round still counts as
    // finished when the context ends at the same moment.
    if (ctx.done()) return core::fail(*ctx.err());
    // Returns on socket activity, on a wake-up or after one second, so the context is looked at
    // again even in silence.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  // The transfer's own result comes just through this queue; curl_multi_perform reports problems
  // of the multi handle alone.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  if (ex.bodyError) return core::fail(*ex.bodyError);
  if (code != CURLE_OK) return core::fail(transportError(code, errbuf));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace velmora
