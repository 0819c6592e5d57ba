// A bounded FIFO hand-off between tasks, with close and context-aware push/pop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.hpp"

namespace core {

// "queue closed", returned by push after close and by pop once closed and drained.
const Error& ErrQueueClosed();

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Blocks while full; fails when the queue is closed or the context ends.
  Status push(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    ctx.wait(lock, cv_, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return fail(ErrQueueClosed());
    if (items_.size() >= capacity_) return ctx.check();
    items_.push_back(std::move(value));
    cv_.notify_all();
    return {};
  }

  // Never blocks; false when full or closed.
  bool tryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Blocks while empty; items queued before close are still delivered.
  Result<T> pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.wait(lock, cv_, [&] { return closed_ || !items_.empty(); });
    return takeLocked(ctx);
  }

  // As pop, giving up at `until` with an empty optional.
  template <class Clock, class Dur>
  Result<std::optional<T>> popUntil(const Context& ctx, std::chrono::time_point<Clock, Dur> until) {
    std::unique_lock lock(mu_);
    if (!ctx.waitUntil(lock, cv_, until, [&] { return closed_ || !items_.empty(); }) && !ctx.done())
      return std::optional<T>{};
    return std::optional<T>(TRY(takeLocked(ctx)));
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  Result<T> takeLocked(const Context& ctx) {
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return fail(ErrQueueClosed());
    return fail(ctx.err().value_or(ErrCanceled()));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace core
