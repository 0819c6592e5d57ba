// BodyPipe: one mutex and condition variable over a bounded byte buffer.
#include "velmora/body_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

// Passes a request body from a writer to a reader through a buffer that stays within capacity_.
// write() copies what fits and sleeps until read() makes room: with a capacity of 10, 25 bytes
// need at least three pieces. write() takes no context, so a writer facing a full buffer is
// released only by read() or closeRead().
core::Status BodyPipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    cv_.wait(lock, [&] { return readClosed_ || buf_.size() < capacity_; });
    if (readClosed_) return core::fail("io: read/write on closed pipe");
    auto n = std::min(data.size(), capacity_ - buf_.size());
    buf_.append(data.data(), n);
    data.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

void BodyPipe::closeWrite(std::optional<core::Error> err) {
  std::lock_guard lock(mu_);
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

core::Result<std::size_t> BodyPipe::read(const core::Context& ctx, char* out, std::size_t n) {
  std::unique_lock lock(mu_);
  if (!ctx.wait(lock, cv_, [&] { return !buf_.empty() || writeClosed_; })) return core::fail(*ctx.err());
  // The ending counts only once the buffer is drained, so bytes written before closeWrite() arrive
  // ahead of its error.
  if (buf_.empty()) {
    if (writeErr_) return core::fail(*writeErr_);
    return std::size_t{0};
  }
  auto k = std::min(n, buf_.size());
  std::memcpy(out, buf_.data(), k);
  buf_.erase(0, k);
  cv_.notify_all();
  return k;
}

void BodyPipe::closeRead() {
  std::lock_guard lock(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace velmora
