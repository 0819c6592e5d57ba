// Child processes without a shell: PATH lookup, argv exec, an optional stdin
// pipe, stdout/stderr redirection or capture, wait with exit status, kill.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace core {

// The executable for `name`: a name with "/" is used as given; otherwise the
// first executable match in $PATH. Error: exec: "name": executable file not found in $PATH.
Result<std::string> lookPath(std::string_view name);

struct Output {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  std::string path;  // for File: opened for writing, truncated
  static Output inherit() { return {}; }
  static Output null() { return {Kind::Null, {}}; }
  static Output pipe() { return {Kind::Pipe, {}}; }
  static Output file(std::string p) { return {Kind::File, std::move(p)}; }
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up with lookPath
  std::string workDir;            // empty: the current one
  bool stdinPipe = false;         // otherwise stdin is /dev/null
  Output stdoutTo = Output::null();
  Output stderrTo = Output::null();
};

struct ExitStatus {
  int code = 0;    // exit code, or -1 when killed by a signal
  int signal = 0;  // the terminating signal, 0 when it exited
  bool success() const { return code == 0 && signal == 0; }
  // "exit status N" or "signal: N", as used in error texts.
  std::string text() const;
};

class Process {
 public:
  static Result<Process> start(ProcessOptions opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills and reaps a child that was never waited for

  pid_t pid() const;
  // Writes all of `data` to the stdin pipe.
  Status writeStdin(std::string_view data);
  void closeStdin();
  // Reads the stdout (or stderr) pipe until end of file.
  Result<std::string> readStdout();
  // Reads what the stdout pipe has (waiting for some): 0 at end of file.
  Result<std::size_t> readStdoutSome(char* buf, std::size_t size);
  Result<std::string> readStderr();
  // Waits for the child to end; a context that ends first kills it.
  Result<ExitStatus> wait(const Context& ctx = Context());
  // Sends a signal unless the child has been reaped.
  void kill(int sig = 9);
  bool exited() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
};

// Runs argv to completion, capturing stdout (stderr discarded).
Result<RunResult> runCapture(const Context& ctx, std::vector<std::string> argv, std::string workDir = {});

}  // namespace core
