/*
 * Runs submitted jobs on threads started on demand. One mutex guards the queue, the running names
 * and accepted_, which counts a job from submission until its captures are destroyed; admission
 * and the wait in close() both rest on that count.
 */
#include "shell/operation_pool.hpp"

#include <exception>
#include <system_error>

#include "logging/logger.hpp"

namespace shell {

OperationPool::OperationPool(std::size_t workers, std::size_t queued)
    : maxWorkers_(workers == 0 ? 1 : workers), maxQueued_(queued) {}

OperationPool::~OperationPool() { close(); }

bool OperationPool::trySubmit(std::string name, std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (closed_ || accepted_ >= maxWorkers_ + maxQueued_) return false;
  // A thread is added only when no worker is spare: with 2 workers and accepted_ at 1, the job
  // reuses one; at 2, a third starts if maxWorkers_ allows.
  if (accepted_ >= workers_.size() && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The system is out of threads: the calls keep the workers there are.
      logging::Component("app").warn("cannot start an operation worker", {{"err", e.what()}});
      if (workers_.empty()) return false;
    }
  }
  ++accepted_;
  queue_.push_back({std::move(name), std::move(job)});
  lock.unlock();
  jobReady_.notify_one();
  return true;
}

void OperationPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    jobReady_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // A list iterator stays valid while other workers add and erase their own names.
    auto self = running_.insert(running_.end(), job.name);
    lock.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      logging::Component("app").error("operation failed unexpectedly", {{"operation", job.name}, {"err", e.what()}});
    }
    job.run = nullptr;  // what the call captured goes before the pool counts it finished
    lock.lock();
    running_.erase(self);
    if (--accepted_ == 0) allDone_.notify_all();
  }
}

std::string OperationPool::runningNames() const {
  std::string out;
  for (const auto& n : running_) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void OperationPool::close(std::chrono::nanoseconds reportEvery) {
  std::deque<Job> dropped;
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    dropped.swap(queue_);
    accepted_ -= dropped.size();
    jobReady_.notify_all();
  }
  while (!allDone_.wait_for(lock, reportEvery, [&] { return accepted_ == 0; })) {
    logging::Component("app").warn("operations still running at shutdown", {{"operations", runningNames()}});
  }
  // Taken under the lock, so a repeated close() finds nothing to join; joined after unlocking,
  // because workers need mu_ to leave their wait.
  auto workers = std::move(workers_);
  workers_.clear();
  lock.unlock();
  dropped.clear();
  for (auto& w : workers) w.join();
}

std::size_t OperationPool::pending() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

}  // namespace shell
