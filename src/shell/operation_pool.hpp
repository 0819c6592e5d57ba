// The worker threads on which a shell runs the interface's operation calls: a
// fixed number of workers and a short queue, so no flood of calls can create
// threads or hold memory without bound, and a shutdown that waits for every call
// it started before anything those calls use is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {

// What a caller is told when the pool is full.
inline constexpr std::string_view kOperationsBusyText = "too many operations in progress; try again shortly";

class OperationPool {
 public:
  // Workers start as calls arrive, up to `workers`; `queued` more calls may wait for one.
  OperationPool(std::size_t workers, std::size_t queued);
  ~OperationPool();  // close()
  OperationPool(const OperationPool&) = delete;
  OperationPool& operator=(const OperationPool&) = delete;

  // Runs `job` on a worker. False, with `job` dropped, when the pool is full or
  // closed, or when no worker thread can be started.
  bool trySubmit(std::string name, std::function<void()> job);

  // Takes no more calls, drops the ones still waiting and returns once every
  // running call has returned; while some still run, logs their names every `reportEvery`.
  void close(std::chrono::nanoseconds reportEvery = std::chrono::seconds(30));

  // Calls accepted and not yet finished (running or waiting).
  std::size_t pending() const;

 private:
  struct Job {
    std::string name;
    std::function<void()> run;
  };
  void work();
  std::string runningNames() const;  // under mu_

  const std::size_t maxWorkers_, maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable jobReady_, allDone_;
  std::deque<Job> queue_;
  std::list<std::string> running_;
  std::size_t accepted_ = 0;  // queued + running
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace shell
