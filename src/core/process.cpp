/*
 * Starts a child with posix_spawn and keeps its pid and the parent's pipe ends in one Impl, whose
 * destructor closes and reaps what is left. start collects file actions that the child performs
 * before exec, and the read and write methods then use the pipe ends. A mutex ties the reaped flag
 * to the pid, so kill may run on another thread than wait. Captured output is drained before wait,
 * as runCapture does, because a child blocked on a full pipe cannot exit.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/strings.hpp"

extern char** environ;

namespace core {

namespace {
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Directories usually carry execute permission too, so the regular-file test is what keeps them
  // out.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Status readAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", "pipe", errno));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  // A name with a slash skips the PATH search, and its failure is reported at once.
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return failf("exec: {}: {}", quote(name), sysError("stat", n, errno ? errno : EACCES).message());
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory: "/bin::/opt" tries "/bin", "." and "/opt".
    // An unset PATH is one empty entry, so only "." is tried.
    std::string candidate = joinPath(dir.empty() ? "." : dir, n);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return failf("exec: {}: executable file not found in $PATH", quote(name));
}

std::string ExitStatus::text() const {
  return signal ? fmt::format("signal: {}", signal) : fmt::format("exit status {}", code);
}

struct Process::Impl {
  pid_t pid = -1;
  // The parent's pipe ends; -1 means that no pipe was asked for or that it has been closed.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::mutex mu;  // guards reaped/status against kill racing with wait
  bool reaped = false;
  ExitStatus status;

  ~Impl() {
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
    std::lock_guard lock(mu);
    // The pid stays -1 until a spawn succeeds, so a failed start has nothing to kill. The waitpid
    // after the kill keeps the child from remaining a zombie.
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(ProcessOptions opts) {
  if (opts.argv.empty()) return fail("exec: no command");
  std::string exe = TRY(lookPath(opts.argv[0]));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto impl = std::make_unique<Impl>();
  int stdinChild = -1, outChild = -1, errChild = -1;
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    closeFd(stdinChild);
    closeFd(outChild);
    closeFd(errChild);
  };

  if (opts.stdinPipe) {
    int p[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the new program; the copy that dup2
    // makes on 0, 1 or 2 does not carry the flag and survives exec.
    if (::pipe2(p, O_CLOEXEC) != 0) return cleanup(), fail(sysError("pipe", "", errno));
    stdinChild = p[0];
    impl->stdinFd = p[1];
    posix_spawn_file_actions_adddup2(&fa, stdinChild, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }

  auto redirect = [&](const Output& o, int target, int& childEnd, int& parentEnd) -> Status {
    switch (o.kind) {
      // With no file action the child simply shares the parent's stream.
      case Output::Kind::Inherit: return {};
      case Output::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
        return {};
      case Output::Kind::File:
        posix_spawn_file_actions_addopen(&fa, target, o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return {};
      case Output::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
        parentEnd = p[0];
        childEnd = p[1];
        posix_spawn_file_actions_adddup2(&fa, childEnd, target);
        return {};
      }
    }
    return {};
  };
  if (auto st = redirect(opts.stdoutTo, 1, outChild, impl->stdoutFd); !st) return cleanup(), fail(st.error());
  if (auto st = redirect(opts.stderrTo, 2, errChild, impl->stderrFd); !st) return cleanup(), fail(st.error());
  // Actions run in the order they were added, so relative output files are opened in the parent's
  // directory, before the child changes to workDir.
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());

  std::vector<char*> argv;
  // The pointers refer to the strings in opts, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&impl->pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent has to close its copies of the child's ends: while it held a write end, reading
  // stdout or stderr would never reach end of file.
  cleanup();
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(wrap(fmt::format("start {}", opts.argv[0]), sysError("fork/exec", exe, rc)));
  return Process(std::move(impl));
}

pid_t Process::pid() const { return impl_->pid; }

Status Process::writeStdin(std::string_view data) {
  if (impl_->stdinFd < 0) return fail("write stdin: pipe is closed");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->stdinFd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", "|1", errno));
    }
    // A pipe may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Process::closeStdin() { closeFd(impl_->stdinFd); }

Result<std::string> Process::readStdout() {
  std::string out;
  if (impl_->stdoutFd >= 0) TRY(readAll(impl_->stdoutFd, out));
  // After end of file the descriptor is closed and set to -1, so a second call returns an empty
  // string.
  closeFd(impl_->stdoutFd);
  return out;
}

Result<std::size_t> Process::readStdoutSome(char* buf, std::size_t size) {
  // A closed or absent pipe reads like end of file.
  if (impl_->stdoutFd < 0) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(impl_->stdoutFd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sysError("read", "pipe", errno));
  }
}

Result<std::string> Process::readStderr() {
  std::string out;
  if (impl_->stderrFd >= 0) TRY(readAll(impl_->stderrFd, out));
  closeFd(impl_->stderrFd);
  return out;
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  // A child that reads its input to the end would not exit while this pipe stayed open.
  closeStdin();
  // Runs at once when the context has already ended. It is declared before the lock, so the lock
  // is released first on return; the callback's destructor may have to wait for a kill that needs
  // the same mutex.
  std::stop_callback onEnd(ctx.token(), [this] { kill(SIGKILL); });
  // Wait without reaping first, so kill() can never signal a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(impl_->mu);
  // A repeated wait finds no child to wait for and returns the stored status.
  if (impl_->reaped) return impl_->status;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(impl_->pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail(sysError("wait", "", errno));
  impl_->reaped = true;
  // An exit with 3 is stored as {3, 0}, a death by SIGKILL as {-1, 9}.
  if (WIFEXITED(st)) impl_->status = {WEXITSTATUS(st), 0};
  else if (WIFSIGNALED(st)) impl_->status = {-1, WTERMSIG(st)};
  return impl_->status;
}

void Process::kill(int sig) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped && impl_->pid > 0) ::kill(impl_->pid, sig);
}

bool Process::exited() const {
  std::lock_guard lock(impl_->mu);
  // True only after wait has collected the child; one that ended by itself still counts as not
  // exited.
  return impl_->reaped;
}

Result<RunResult> runCapture(const Context& ctx, std::vector<std::string> argv, std::string workDir) {
  auto proc = TRY(Process::start({.argv = std::move(argv), .workDir = std::move(workDir), .stdoutTo = Output::pipe()}));
  RunResult res;
  // readStdout blocks before wait installs its own callback, so this one covers that time. Being
  // declared after proc, it is unregistered before proc is destroyed.
  std::stop_callback onEnd(ctx.token(), [&proc] { proc.kill(SIGKILL); });
  res.out = TRY(proc.readStdout());
  res.status = TRY(proc.wait(ctx));
  return res;
}

}  // namespace core
