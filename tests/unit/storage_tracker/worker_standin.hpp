// Drives the research-worker stand-in (tests/support/research_worker.py), a
// separate process with its own SQLite connection to the test's database file.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"

namespace storetest {

class WorkerStandIn {
 public:
  // Starts the worker on `dbPath` and hands it `commands`; more may follow with send().
  explicit WorkerStandIn(const std::string& dbPath, const std::vector<core::Json>& commands = {}) {
    core::ProcessOptions o;
    o.argv = {"/usr/bin/python3", RESEARCH_WORKER_PY, dbPath};
    o.stdinPipe = true;
    o.stdoutTo = core::Output::pipe();
    o.stderrTo = core::Output::pipe();
    auto p = core::Process::start(std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    proc_.emplace(std::move(*p));
    for (auto& c : commands) send(c);
  }

  void send(const core::Json& command) {
    auto st = proc_->writeStdin(command.dump() + "\n");
    EXPECT_TRUE(st) << st.error().message();
  }

  // Closes stdin, waits for the worker and returns each command's result; a failed
  // command fails the test.
  std::vector<core::Json> finish() {
    proc_->closeStdin();
    auto out = proc_->readStdout();
    auto err = proc_->readStderr();
    auto status = proc_->wait();
    EXPECT_TRUE(status && status->success()) << (err ? *err : "");
    std::vector<core::Json> results;
    std::istringstream lines(out.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      auto j = core::parseJson(line);
      EXPECT_TRUE(j) << line;
      if (!j) continue;
      EXPECT_TRUE((*j)["ok"].get<bool>()) << line;
      results.push_back((*j)["result"]);
    }
    return results;
  }

 private:
  std::optional<core::Process> proc_;
};

// Runs `commands` through a worker process and returns their results.
inline std::vector<core::Json> runWorker(const std::string& dbPath, const std::vector<core::Json>& commands) {
  WorkerStandIn w(dbPath, commands);
  auto results = w.finish();
  EXPECT_EQ(results.size(), commands.size());
  return results;
}

// The id the worker returned for a single insert.
inline int64_t workerInsert(const std::string& dbPath, const core::Json& command) {
  auto r = runWorker(dbPath, {command});
  return r.empty() ? 0 : r[0].get<int64_t>();
}

}  // namespace storetest
