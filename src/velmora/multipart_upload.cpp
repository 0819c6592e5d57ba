// Streamed multipart uploads: a writer task produces the body (form fields,
// then the audio file in chunks) into a BodyPipe while the HTTP layer reads it
// through a counting reader that reports progress. The file is never held in
// memory whole.
#include "velmora/multipart_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/random.hpp"
#include "velmora/body_pipe.hpp"
#include "velmora/http_transport.hpp"

namespace velmora {

// Sends a MultipartPlan as a form-data POST while producing the body on a second thread. There
// writeBody pushes fields, audio and the closing boundary into a BodyPipe, and the request's
// bodyReader draws from the other end and counts bytes for progress. A writer error travels to the
// reader through closeWrite; an early end of the request reaches the writer through closeRead. The
// descriptor is closed by the writer after the audio part, or here if it never got that far, so
// the plan must outlive the writer.
Client::MultipartPlan::~MultipartPlan() {
  if (audioFd >= 0) ::close(audioFd);
}

namespace {

// Quotes a header parameter value: backslash and quote escaped, line breaks
// percent-encoded so a file name cannot add header lines.
std::string headerValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A name such as a"b is sent as a\"b, so the quote does not end the parameter early.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

class BodyWriter {
 public:
  BodyWriter(BodyPipe& pipe, std::string boundary) : pipe_(pipe), boundary_(std::move(boundary)) {}

  core::Status field(const std::string& name, const std::string& value) {
    TRY(partHeader(fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", headerValue(name))));
    return pipe_.write(value);
  }

  core::Status file(const std::string& name, const std::string& filename, int fd) {
    TRY(partHeader(fmt::format(
        "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: application/octet-stream\r\n",
        headerValue(name), headerValue(filename))));
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      // A read interrupted by a signal has not failed and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail(core::sysError("read", filename, errno));
      if (n == 0) return {};
      TRY(pipe_.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
    }
  }

  core::Status finish() { return pipe_.write(fmt::format("\r\n--{}--\r\n", boundary_)); }

 private:
  core::Status partHeader(const std::string& headers) {
    // The line break before a boundary belongs to the separator, not to the preceding content, so
    // the first part alone goes without it.
    auto sep = first_ ? fmt::format("--{}\r\n", boundary_) : fmt::format("\r\n--{}\r\n", boundary_);
    first_ = false;
    // The extra line break forms the blank line that ends the part's headers.
    return pipe_.write(sep + headers + "\r\n");
  }

  BodyPipe& pipe_;
  std::string boundary_;
  bool first_ = true;
};

// Every way out calls closeWrite, with or without an error; otherwise the reader would keep
// waiting for more body.
void writeBody(BodyPipe& pipe, Client::MultipartPlan& plan, const std::string& boundary) {
  BodyWriter w(pipe, boundary);
  auto end = [&](const char* ctx, const core::Error& err) { pipe.closeWrite(core::wrap(ctx, err)); };
  for (auto& f : plan.fields)
    if (auto st = w.field(f.name, f.value); !st) return end(f.errorContext.c_str(), st.error());
  if (plan.audioFd >= 0) {
    auto st = w.file("audio", plan.audioName, plan.audioFd);
    ::close(plan.audioFd);
    // Marks the descriptor as gone, so the destructor does not close a number that may by then
    // belong to another file.
    plan.audioFd = -1;
    if (!st) return end("write audio multipart field", st.error());
  }
  if (auto st = w.finish(); !st) return end("finish multipart body", st.error());
  pipe.closeWrite();
}

}  // namespace

core::Result<Interview> Client::uploadMultipart(const core::Context& ctx, std::string_view path, MultipartPlan& plan,
                                                const ProgressFunc& onProgress, const std::string& bearer,
                                                std::string_view fallbackID) {
  auto boundary = core::randomHex(30);
  BodyPipe pipe;
  std::jthread writer([&] { writeBody(pipe, plan, boundary); });
  struct EndReader {
    BodyPipe& pipe;
    std::jthread& writer;
    // Declared after the thread and so destroyed before it. The read side must close before the
    // join, or a writer waiting on a full pipe would never finish.
    ~EndReader() {
      pipe.closeRead();  // an early failure of the request also ends the writer
      writer.join();
    }
  } endReader{pipe, writer};

  // A total of zero or less switches progress off, which also rules out a division by zero below.
  bool counting = onProgress && plan.total > 0;
  int64_t count = 0;
  int last = 0;
  if (counting) onProgress(0);

  HTTPRequest req;
  req.method = "POST";
  req.url = baseURL_ + std::string(path);
  req.headers = {"Accept: application/json", "Content-Type: multipart/form-data; boundary=" + boundary,
                 "Authorization: Bearer " + bearer};
  req.bodyReader = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
    auto got = TRY(pipe.read(ctx, buf, n));
    if (counting && got > 0) {
      count += static_cast<int64_t>(got);
      // The total is an estimate, so the value is capped: with a total of 2000, 500 bytes give 25,
      // and 2100 bytes give 99 instead of 105. The final 100 waits for a successful answer.
      int pct = static_cast<int>(std::min<int64_t>(99, count * 100 / plan.total));
      if (pct != last) {
        last = pct;
        onProgress(pct);
      }
    }
    return got;
  };
  core::Json answer;
  TRY(exchange(ctx, req, &answer));
  if (counting) onProgress(100);
  return interviewFromAnswer(answer, fallbackID);
}

}  // namespace velmora
