// WAV recorder: a valid header from the start, the PCM appended as it comes (held
// in memory while the disk is full), and the header's sizes rewritten after every
// second of audio and on Close, so a file cut off by a crash or power loss still
// plays up to its last second.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "audio/recorder.hpp"
#include "core/fs.hpp"

namespace audio {

namespace {

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

core::Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::sysError("write", what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string wavHeader(int sampleRate, uint32_t dataBytes) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  putLE(h, dataBytes + 36, 4);
  h += "WAVEfmt ";
  putLE(h, 16, 4);
  putLE(h, 1, 2);  // PCM
  putLE(h, 1, 2);  // mono
  putLE(h, static_cast<uint32_t>(sampleRate), 4);
  putLE(h, static_cast<uint32_t>(sampleRate) * 2, 4);
  putLE(h, 2, 2);
  putLE(h, 16, 2);
  h += "data";
  putLE(h, dataBytes, 4);
  return h;
}

core::Result<std::unique_ptr<WAVRecorder>> WAVRecorder::Open(const std::string& path, int sampleRate,
                                                             int heldSeconds) {
  if (sampleRate <= 0) return core::fail("sample rate must be positive");
  int fd = TRY_WRAP("create wav file", core::openPrivateFile(path, O_WRONLY | O_TRUNC));
  if (auto st = writeAll(fd, wavHeader(sampleRate, 0), path); !st) {
    ::close(fd);
    return core::fail(core::wrap("write wav placeholder header", st.error()));
  }
  auto held = static_cast<std::size_t>(heldSeconds) * static_cast<std::size_t>(sampleRate) * 2;
  return std::unique_ptr<WAVRecorder>(
      new WAVRecorder(std::make_unique<RecordingFile>(fd, path, held, true), sampleRate));
}

core::Result<std::size_t> WAVRecorder::Write(std::span<const uint8_t> pcm) {
  std::lock_guard lock(mu_);
  if (closed_) return core::fail(ErrRecorderClosed());
  file_->append({reinterpret_cast<const char*>(pcm.data()), pcm.size()});
  acceptedBytes_ += pcm.size();
  auto onDisk = file_->written();
  if (onDisk - headerBytes_ >= static_cast<int64_t>(sampleRate_) * 2) {
    // A failed rewrite is retried with the next chunk; the audio itself was written.
    if (file_->writeAt(wavHeader(sampleRate_, static_cast<uint32_t>(onDisk)), 0)) {
      headerBytes_ = onDisk;
      (void)file_->sync();
    }
  }
  return pcm.size();
}

double WAVRecorder::AudioSeconds() const {
  std::lock_guard lock(mu_);
  if (sampleRate_ <= 0) return 0;
  return static_cast<double>(acceptedBytes_) / (sampleRate_ * 2.0);
}

RecordingWriteState WAVRecorder::WriteState() const {
  std::lock_guard lock(mu_);
  return file_->state();
}

core::Status WAVRecorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  (void)file_->flush();
  auto patched = file_->writeAt(wavHeader(sampleRate_, static_cast<uint32_t>(file_->written())), 0);
  auto closed = file_->close();
  if (!patched) return core::fail(core::wrap("patch wav header", patched.error()));
  return closed;
}

}  // namespace audio
