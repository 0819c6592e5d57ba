/*
 * Ends contexts once, with a reason, and wakes whoever waits on them. A cancel, a passed deadline
 * and a parent's end all go through State::finish, which stores the error and then requests a
 * stop. Children hang a stop callback on their parent, and one detached thread ends contexts at
 * their deadlines.
 */
#include "core/context.hpp"

#include <map>
#include <thread>

namespace core {

const Error& ErrCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  std::mutex mu;
  std::optional<Error> err;
  // Propagates the parent's end to this context.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // Keeps the parent's state alive: the timer holds it only weakly, and a child made by withCancel
  // relies on the parent's timer entry for its inherited deadline.
  std::shared_ptr<State> parent;

  // The first reason wins. The error is stored before the stop, so a thread that sees done() also
  // finds err(). The stop is requested outside the lock because it runs the children's callbacks
  // on this thread, and they lock this same mutex.
  void finish(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed, so waits on
// their stop token wake at the deadline just as on an explicit cancel.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit, never joined
    return *timer;
  }
  void add(SteadyClock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    pending_.emplace(at, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { run(); }).detach(); }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The map is sorted by time, so the first entry is due next; it is looked up again after
      // every wait, as add() may have put an earlier one in front.
      auto first = pending_.begin();
      if (SteadyClock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      pending_.erase(first);
      if (!state) continue;
      // Unlocked because finish runs stop callbacks, and one that calls add() would otherwise
      // deadlock.
      lock.unlock();
      state->finish(ErrDeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<Context::State>> pending_;
};

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  if (parent->source.stop_possible()) {
    std::weak_ptr<Context::State> weak = child;
    std::weak_ptr<Context::State> weakParent = parent;
    // If the parent has already ended, the callback runs right here and the child is born ended.
    child->parentLink.emplace(parent->source.get_token(), std::function<void()>([weak, weakParent] {
      auto c = weak.lock();
      auto p = weakParent.lock();
      if (!c) return;
      std::optional<Error> why;
      if (p) {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      c->finish(why.value_or(ErrCanceled()));
    }));
  }
  return child;
}

}  // namespace

// Without a stop state no stop can be requested, so childOf sets up no link to this parent.
Context::Context() : state_(std::make_shared<State>()) { state_->source = std::stop_source(std::nostopstate); }

bool Context::done() const { return state_->source.stop_requested(); }
std::optional<SteadyClock::time_point> Context::deadline() const { return state_->deadline; }
std::stop_token Context::token() const { return state_->source.get_token(); }

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

bool Context::sleepFor(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = SteadyClock::now() + d;
  // Nothing notifies this local variable, so only the time limit or the context's stop ends the
  // wait.
  cv.wait_until(lock, token(), until, [] { return false; });
  return !done();
}

void Canceler::operator()() const {
  if (state_) state_->finish(ErrCanceled());
}

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto s = childOf(parent.state_);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto s = childOf(parent.state_);
  // A child can only shorten the deadline: asking for 10 s under a parent with 5 s left keeps the
  // 5 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  if (SteadyClock::now() >= *s->deadline)
    s->finish(ErrDeadlineExceeded());
  else
    DeadlineTimer::instance().add(*s->deadline, s);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return withDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace core
