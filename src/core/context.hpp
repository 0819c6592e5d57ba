// Go-style cancellation: a Context is cancelled by its canceller, by its
// deadline, or when its parent is; every blocking call takes one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.hpp"

namespace core {

using SteadyClock = std::chrono::steady_clock;

// "context canceled" / "context deadline exceeded", compared by identity.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  bool done() const;
  // Why the context ended, or nothing while it is live.
  std::optional<Error> err() const;
  // The context's error as a Status (empty while live), for TRY.
  Status check() const;
  std::optional<SteadyClock::time_point> deadline() const;
  std::stop_token token() const;

  // Waits on `cv` until `pred` holds or the context ends; returns pred().
  template <class Lock, class Pred>
  bool wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }
  // As wait, also giving up at `until`.
  template <class Lock, class Clock, class Dur, class Pred>
  bool waitUntil(Lock& lock, std::condition_variable_any& cv, std::chrono::time_point<Clock, Dur> until,
                 Pred pred) const {
    return cv.wait_until(lock, token(), until, std::move(pred));
  }
  // Sleeps for `d`; false when the context ended first.
  bool sleepFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class Canceler;
  friend std::pair<Context, class Canceler> withCancel(const Context&);
  friend std::pair<Context, class Canceler> withDeadline(const Context&, SteadyClock::time_point);
};

// Cancels its context (idempotent; safe from any thread, copies share the context).
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit Canceler(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, SteadyClock::time_point);
};

std::pair<Context, Canceler> withCancel(const Context& parent);
std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyClock::time_point deadline);
std::pair<Context, Canceler> withTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace core
