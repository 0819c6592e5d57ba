// A Shell that records what the application asks of the desktop, for unit tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"

namespace testsupport {

// One mutex guards everything recorded, and the getters return copies, so a test can inspect the
// results while other threads are still calling in.
class RecordingShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    core::Json payload;
  };

  void emit(std::string_view event, const core::Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
    }
    // Notifies after the inner block has released the mutex, so a woken waiter can take it at
    // once.
    cv_.notify_all();
  }
  // Answers immediately with the path given to setSavePath, which is empty until a test sets it,
  // and keeps the suggested name for checking.
  std::string saveFileDialog(std::string_view, std::string_view suggestedName,
                             const std::vector<app::FileFilter>&) override {
    std::lock_guard lock(mu_);
    lastSuggestedName_ = std::string(suggestedName);
    return savePath_;
  }
  void openURL(std::string_view url) override {
    std::lock_guard lock(mu_);
    urls_.emplace_back(url);
  }
  void quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

  void setSavePath(std::string p) {
    std::lock_guard lock(mu_);
    savePath_ = std::move(p);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> eventsNamed(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events named `name` were emitted; false after `limit`.
  bool waitForEvents(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping and counts from the first event ever recorded, so
    // events emitted before the call count too. More than `count` also satisfies it.
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  int quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  std::string lastSuggestedName() const {
    std::lock_guard lock(mu_);
    return lastSuggestedName_;
  }

 private:
  // Mutable, like the condition variable, so that the const getters and waitForEvents can lock.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::string savePath_;
  std::string lastSuggestedName_;
  int quits_ = 0;
};

}  // namespace testsupport
