// A synchronous in-memory pipe between a body writer task and the HTTP layer
// reading the request body: the writer blocks while the buffer is full, the
// reader while it is empty; either side can end the exchange.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velmora {

class BodyPipe {
 public:
  explicit BodyPipe(std::size_t capacity = 256 * 1024) : capacity_(capacity) {}

  // Blocks until all of `data` is buffered; fails once the reader has closed.
  core::Status write(std::string_view data);
  // Ends the body: cleanly with no error, or so the reader fails with `err`.
  void closeWrite(std::optional<core::Error> err = std::nullopt);

  // Up to `n` bytes; 0 at the end of the body; the writer's error if it failed.
  core::Result<std::size_t> read(const core::Context& ctx, char* out, std::size_t n);
  // The reader is gone: pending and later writes fail.
  void closeRead();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string buf_;
  std::size_t capacity_;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<core::Error> writeErr_;
};

}  // namespace velmora
