// Ogg/Opus recorder: PCM is written into the stdin of an ffmpeg child that encodes
// speech at 24 kbit/s; Close ends the input and waits until the file is flushed.
#include <signal.h>

#include <ctime>

#include "audio/recorder.hpp"
#include "core/fs.hpp"

namespace audio {

namespace {

// Keeps a write into a pipe whose reader has gone from killing the process: the
// write fails with EPIPE instead, and the SIGPIPE it raised on this thread is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!alreadyPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeSet_, old_;
  bool alreadyPending_ = false;
};

}  // namespace

// "-flush_packets 1" writes each Ogg page out as it is made: without it ffmpeg
// holds about ten seconds of encoded audio in its output buffer, all lost when
// the session is killed.
std::vector<std::string> oggEncoderArgs(const std::string& outputPath, int sampleRate) {
  return {"-loglevel", "error",  "-f",   "s16le",   "-ar",          std::to_string(sampleRate),
          "-ac",       "1",      "-i",   "pipe:0",  "-c:a",         "libopus",
          "-application", "voip", "-b:a", "24k",    "-flush_packets", "1",
          "-y",        outputPath};
}

core::Result<std::unique_ptr<OggRecorder>> OggRecorder::Open(const std::string& path, int sampleRate,
                                                             std::string ffmpegPath) {
  if (sampleRate <= 0) return core::fail("sample rate must be positive");
  if (ffmpegPath.empty()) ffmpegPath = TRY_WRAP("ffmpeg not found", core::lookPath("ffmpeg"));
  // ffmpeg creates its output after the umask; an existing private file keeps 0600.
  TRY_WRAP("create ogg file", core::preparePrivateFile(path));
  std::vector<std::string> argv{ffmpegPath};
  for (auto& a : oggEncoderArgs(path, sampleRate)) argv.push_back(std::move(a));
  auto cmd = core::Process::start({.argv = std::move(argv),
                                   .stdinPipe = true,
                                   .stdoutTo = core::Output::null(),
                                   .stderrTo = core::Output::inherit()});
  if (!cmd) return core::fail(core::wrap("start ffmpeg", cmd.error()));
  return std::unique_ptr<OggRecorder>(new OggRecorder(std::move(*cmd), sampleRate));
}

OggRecorder::~OggRecorder() { (void)Close(); }

core::Result<std::size_t> OggRecorder::Write(std::span<const uint8_t> pcm) {
  std::lock_guard lock(mu_);
  if (closed_) return core::fail(ErrRecorderClosed());
  SigpipeGuard guard;
  TRY(cmd_.writeStdin({reinterpret_cast<const char*>(pcm.data()), pcm.size()}));
  pcmBytes_ += pcm.size();
  return pcm.size();
}

double OggRecorder::AudioSeconds() const {
  std::lock_guard lock(mu_);
  if (sampleRate_ <= 0) return 0;
  return static_cast<double>(pcmBytes_) / (sampleRate_ * 2.0);
}

core::Status OggRecorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // No write can start once closed_ is set, so the pipe is ours to close.
  cmd_.closeStdin();
  auto status = cmd_.wait();
  if (!status) return core::fail(core::wrap("ffmpeg exit", status.error()));
  if (!status->success()) return core::failf("ffmpeg exit: {}", status->text());
  return {};
}

}  // namespace audio
