// Segment files of a call's runs: their names, their lengths, and the lossless
// join into the call's recording (WAV samples appended, Ogg packets copied).
#include "audio/recording_segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "audio/pcm.hpp"
#include "audio/recording_backend.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"

namespace audio {

namespace {

constexpr int64_t kWavHeaderBytes = 44;
// An Ogg file this small that ffprobe cannot read holds only headers (an encoder
// that got no audio before its run ended).
constexpr int64_t kEmptyOggBytes = 4096;

// A joined Ogg file may differ from its parts by the encoder's padding at each seam.
int64_t joinToleranceMs(std::size_t segments) { return 100 + 40 * static_cast<int64_t>(segments); }

core::Result<int64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::sysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

core::Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return core::fail(core::sysError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::fail(core::sysError("fsync", path, err));
  return {};
}

// The file's sample rate from its header and the PCM bytes it holds (whole samples).
struct WavShape {
  int sampleRate = 0;
  int64_t dataBytes = 0;
};

core::Result<WavShape> wavShape(const std::string& path) {
  auto size = TRY(fileSize(path));
  if (size < kWavHeaderBytes) return WavShape{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::sysError("open", path, errno));
  uint8_t h[kWavHeaderBytes];
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof h)) return core::failf("read wav header of {}", core::quote(path));
  int rate = h[24] | h[25] << 8 | h[26] << 16 | h[27] << 24;
  if (rate <= 0) return core::failf("wav file {} has no sample rate", core::quote(path));
  return WavShape{rate, (size - kWavHeaderBytes) & ~int64_t{1}};
}

int64_t wavMs(const WavShape& w) { return w.sampleRate > 0 ? w.dataBytes * 1000 / (w.sampleRate * 2) : 0; }

core::Result<int64_t> oggDurationMs(const std::string& path) {
  auto r = core::runCapture(core::Context(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                              "default=noprint_wrappers=1:nokey=1", path});
  if (!r) return core::fail(core::wrap("run ffprobe", r.error()));
  auto text = core::trim(r->out);
  if (r->status.success() && !text.empty() && text != "N/A") return static_cast<int64_t>(std::atof(text.c_str()) * 1000);
  if (TRY(fileSize(path)) < kEmptyOggBytes) return int64_t{0};
  return core::failf("ffprobe could not read {}", core::quote(path));
}

// "call_12.joining.ogg" for "call_12.ogg": where a join is written before it is renamed into place.
std::string joiningPath(const std::string& out) {
  auto ext = lowerExtension(out);
  return out.substr(0, out.size() - ext.size()) + ".joining" + ext;
}

core::Status copyRange(int from, int to, int64_t offset, int64_t bytes, const std::string& what) {
  std::vector<char> buf(1 << 16);
  while (bytes > 0) {
    auto want = static_cast<size_t>(std::min<int64_t>(bytes, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(from, buf.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::failf("read {}: {}", what, got == 0 ? "unexpected end of file" : std::strerror(errno));
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::fail(core::sysError("write", what, errno));
      done += w;
    }
    offset += got;
    bytes -= got;
  }
  return {};
}

core::Status copyWhole(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::fail(core::sysError("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return core::fail(core::sysError("create", to, errno));
  }
  auto size = fileSize(from);
  auto st = size ? copyRange(in, out, 0, *size, from) : core::fail(size.error());
  if (st && ::fsync(out) != 0) st = core::fail(core::sysError("fsync", to, errno));
  ::close(in);
  ::close(out);
  return st;
}

core::Status joinWav(const std::vector<std::string>& segments, const std::string& tmp) {
  std::vector<WavShape> shapes;
  int64_t total = 0;
  for (const auto& s : segments) {
    shapes.push_back(TRY(wavShape(s)));
    if (shapes.back().dataBytes > 0 && shapes.back().sampleRate != shapes.front().sampleRate)
      return core::failf("{} has another sample rate than the first run", core::quote(s));
    total += shapes.back().dataBytes;
  }
  if (total > UINT32_MAX - 36) return core::fail("joined recording exceeds the WAV size limit");
  int rate = shapes.front().sampleRate > 0 ? shapes.front().sampleRate : kSessionSampleRate;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return core::fail(core::sysError("create", tmp, errno));
  auto st = [&]() -> core::Status {
    auto header = wavHeader(rate, static_cast<uint32_t>(total));
    if (::write(out, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
      return core::fail(core::sysError("write", tmp, errno));
    for (std::size_t i = 0; i < segments.size(); ++i) {
      int in = ::open(segments[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return core::fail(core::sysError("open", segments[i], errno));
      auto copied = copyRange(in, out, kWavHeaderBytes, shapes[i].dataBytes, segments[i]);
      ::close(in);
      TRY(copied);
    }
    if (::fsync(out) != 0) return core::fail(core::sysError("fsync", tmp, errno));
    return {};
  }();
  ::close(out);
  TRY(st);
  if (TRY(fileSize(tmp)) != kWavHeaderBytes + total) return core::failf("joined file {} is incomplete", core::quote(tmp));
  return {};
}

// Renames a checked join over `out`, durably.
core::Status moveIntoPlace(const std::string& tmp, const std::string& out) {
  if (::rename(tmp.c_str(), out.c_str()) != 0) return core::fail(core::sysError("rename", tmp, errno));
  return syncPath(core::dirName(out), O_RDONLY | O_DIRECTORY);
}

std::string concatQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

core::Status joinOgg(const std::vector<std::string>& segments, const std::string& tmp) {
  auto list = tmp + ".txt";
  std::string text;
  for (const auto& s : segments) text += "file " + concatQuoted(core::absPath(s)) + "\n";
  {
    int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(core::sysError("create", list, errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return core::fail(core::sysError("write", list, errno));
  }
  auto ffmpeg = DetectRecordingBackend().FFmpegPath;
  if (ffmpeg.empty()) ffmpeg = TRY_WRAP("ffmpeg not found", core::lookPath("ffmpeg"));
  auto r = core::runCapture(core::Context(), {ffmpeg, "-v", "error", "-f", "concat", "-safe", "0", "-i", list, "-c",
                                              "copy", "-y", tmp});
  ::unlink(list.c_str());
  if (!r) return core::fail(core::wrap("run ffmpeg concat", r.error()));
  if (!r->status.success()) return core::failf("ffmpeg concat: {}", r->status.text());
  return syncPath(tmp, O_RDONLY);
}

}  // namespace

std::string RecordingSegmentName(int64_t callID, int run, std::string_view ext) {
  return fmt::format("call_{}.run{}{}", callID, run, ext);
}

core::Result<std::vector<RecordingSegment>> ListRecordingSegments(const std::string& dir, int64_t callID) {
  std::vector<RecordingSegment> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return core::failf("list recordings {}: {}", core::quote(dir), ec.message());
  const std::regex name(fmt::format(R"(call_{}\.run([0-9]{{1,6}})\.(ogg|wav))", callID), std::regex::icase);
  for (; it != end; it.increment(ec)) {
    if (ec) return core::failf("list recordings {}: {}", core::quote(dir), ec.message());
    std::smatch m;
    auto file = it->path().filename().string();
    if (std::regex_match(file, m, name)) out.push_back({std::stoi(m[1].str()), it->path().string()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.run < b.run; });
  return out;
}

core::Result<int64_t> RecordingDurationMs(const std::string& path) {
  if (lowerExtension(path) == ".wav") return wavMs(TRY(wavShape(path)));
  return oggDurationMs(path);
}

core::Result<int64_t> JoinRecordingSegments(const std::vector<std::string>& segments, const std::string& out) {
  if (segments.empty()) return core::fail("no recording segments to join");
  auto ext = lowerExtension(out);
  if (segments.size() == 1) {
    // One run is copied as it is (no encoder or prober needed), checked by its size.
    if (lowerExtension(segments.front()) != ext)
      return core::failf("{} is not a {} recording", core::quote(segments.front()), ext);
    auto tmp = joiningPath(out);
    TRY(copyWhole(segments.front(), tmp));
    if (TRY(fileSize(tmp)) != TRY(fileSize(segments.front())))
      return core::failf("copied recording {} is incomplete", core::quote(tmp));
    TRY(moveIntoPlace(tmp, out));
    return RecordingDurationMs(out).value_or(0);
  }
  int64_t expected = 0;
  std::vector<std::string> withAudio;
  for (const auto& s : segments) {
    if (lowerExtension(s) != ext) return core::failf("{} is not a {} recording", core::quote(s), ext);
    int64_t ms = TRY(RecordingDurationMs(s));
    expected += ms;
    if (ms > 0) withAudio.push_back(s);
  }
  // The segments stay as they are: the caller removes them once the call refers to `out`.
  auto tmp = joiningPath(out);
  if (withAudio.empty()) TRY(copyWhole(segments.front(), tmp));
  else if (ext == ".wav") TRY(joinWav(withAudio, tmp));
  else TRY(joinOgg(withAudio, tmp));
  int64_t joined = TRY(RecordingDurationMs(tmp));
  if (std::abs(joined - expected) > joinToleranceMs(segments.size()))
    return core::failf("joined recording lasts {} ms, its runs {} ms", joined, expected);
  TRY(moveIntoPlace(tmp, out));
  return joined;
}

core::Result<std::unique_ptr<SessionRecorder>> OpenRecorderByExtension(const std::string& path, int sampleRate) {
  auto ext = lowerExtension(path);
  if (ext == ".wav") return TRY(WAVRecorder::Open(path, sampleRate));
  if (ext == ".ogg") return TRY(OggRecorder::Open(path, sampleRate, DetectRecordingBackend().FFmpegPath));
  return core::failf("no recorder for {}", core::quote(path));
}

}  // namespace audio
