// Ogg/Opus recorder: PCM is written into the stdin of an ffmpeg child that encodes
// speech at 24 kbit/s onto its stdout, which a task of ours copies into the file;
// Close ends the input and waits until the last page is in the file.
#include <fcntl.h>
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

// The encoder's output is in the file only once it reaches us, and a session killed
// loses what ffmpeg still holds: "-probesize 32 -analyzeduration 0" start encoding at
// once (probing would hold two seconds of input), quarter-second pages with
// "-flush_packets 1" hand each page over as it is made.
std::vector<std::string> oggEncoderArgs(int sampleRate) {
  return {"-loglevel", "error",  "-probesize", "32",  "-analyzeduration", "0",
          "-f",        "s16le",  "-ar",        std::to_string(sampleRate), "-ac", "1",
          "-i",        "pipe:0", "-c:a",       "libopus", "-application", "voip",
          "-b:a",      "24k",    "-flush_packets", "1", "-page_duration", "250000",
          "-f",        "ogg",    "pipe:1"};
}

core::Result<std::unique_ptr<OggRecorder>> OggRecorder::Open(const std::string& path, int sampleRate,
                                                             std::string ffmpegPath, int heldSeconds) {
  if (sampleRate <= 0) return core::fail("sample rate must be positive");
  if (ffmpegPath.empty()) ffmpegPath = TRY_WRAP("ffmpeg not found", core::lookPath("ffmpeg"));
  int fd = TRY_WRAP("create ogg file", core::openPrivateFile(path, O_WRONLY | O_TRUNC));
  auto file = std::make_unique<RecordingFile>(fd, path, static_cast<std::size_t>(heldSeconds) * kOggBytesPerSecond,
                                              false);
  std::vector<std::string> argv{ffmpegPath};
  for (auto& a : oggEncoderArgs(sampleRate)) argv.push_back(std::move(a));
  auto cmd = core::Process::start({.argv = std::move(argv),
                                   .stdinPipe = true,
                                   .stdoutTo = core::Output::pipe(),
                                   .stderrTo = core::Output::inherit()});
  if (!cmd) return core::fail(core::wrap("start ffmpeg", cmd.error()));
  return std::unique_ptr<OggRecorder>(new OggRecorder(std::move(*cmd), std::move(file), sampleRate));
}

OggRecorder::OggRecorder(core::Process cmd, std::unique_ptr<RecordingFile> file, int sampleRate)
    : cmd_(std::move(cmd)), sampleRate_(sampleRate), file_(std::move(file)) {
  pages_ = std::jthread([this] { copyEncodedPages(); });
}

OggRecorder::~OggRecorder() { (void)Close(); }

// Until the encoder ends its output: each piece it made goes to the file, after
// whatever the disk refused before.
void OggRecorder::copyEncodedPages() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = cmd_.readStdoutSome(buf.data(), buf.size());
    if (!n || *n == 0) return;
    std::lock_guard lock(fileMu_);
    file_->append({buf.data(), *n});
  }
}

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

RecordingWriteState OggRecorder::WriteState() const {
  std::lock_guard lock(fileMu_);
  return file_->state();
}

core::Status OggRecorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // No write can start once closed_ is set, so the pipe is ours to close. The
  // encoder then flushes its last pages and ends its output.
  cmd_.closeStdin();
  if (pages_.joinable()) pages_.join();
  auto status = cmd_.wait();
  core::Status written;
  {
    std::lock_guard lock(fileMu_);
    written = file_->close();
  }
  if (!status) return core::fail(core::wrap("ffmpeg exit", status.error()));
  if (!status->success()) return core::failf("ffmpeg exit: {}", status->text());
  return written;
}

}  // namespace audio
