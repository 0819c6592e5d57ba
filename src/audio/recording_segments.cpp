// Segment files of a call's runs: their names, their lengths, and the lossless
// join into the call's recording, in place: each run's WAV samples or Ogg pages
// are appended to the first run's file, so a join needs no more free space than
// the largest run.
#include "audio/recording_segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "audio/ogg_pages.hpp"
#include "audio/recording_backend.hpp"
#include "audio/recording_file.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/strings.hpp"

namespace audio {

namespace {

constexpr int64_t kWavHeaderBytes = 44;
// An Ogg file this small that ffprobe cannot read holds only headers (an encoder
// that got no audio before its run ended).
constexpr int64_t kEmptyOggBytes = 4096;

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

// Renames a checked join over `out`, durably.
core::Status moveIntoPlace(const std::string& tmp, const std::string& out) {
  if (::rename(tmp.c_str(), out.c_str()) != 0) return core::fail(core::sysError("rename", tmp, errno));
  return syncPath(core::dirName(out), O_RDONLY | O_DIRECTORY);
}

// One seam may differ from its parts by the encoder's padding.
constexpr int64_t kSeamToleranceMs = 120;

// The open file of the run that the others are appended to, and where its
// recording ends (a tail a crash or a full disk cut mid-page or mid-sample is
// not part of it).
struct JoinBase {
  int fd = -1;
  std::string path;
  int64_t end = 0;
  WavShape wav;                  // WAV: rate and samples
  std::optional<OggPage> last;   // Ogg: the stream's last page
  int64_t granule = 0;           // Ogg: the last position stated
};

core::Status findWavEnd(JoinBase& base) {
  base.wav = TRY(wavShape(base.path));
  base.end = kWavHeaderBytes + base.wav.dataBytes;
  return {};
}

core::Status findOggEnd(JoinBase& base) {
  int64_t at = 0;
  while (auto page = TRY(readOggPage(base.fd, at))) {
    at += static_cast<int64_t>(page->bytes.size());
    if (page->granule() != -1) base.granule = page->granule();
    base.last = std::move(*page);
  }
  if (!base.last) return core::failf("{} holds no Ogg pages", core::quote(base.path));
  base.end = at;
  return {};
}

core::Status restateWavHeader(int fd, const std::string& path, int rate, int64_t dataBytes) {
  if (dataBytes > UINT32_MAX - 36) return core::fail("joined recording exceeds the WAV size limit");
  return writeAllAt(fd, wavHeader(rate, static_cast<uint32_t>(dataBytes)), 0, path);
}

core::Status appendWav(const JoinBase& base, const std::string& part) {
  auto shape = TRY(wavShape(part));
  if (shape.dataBytes == 0) return {};
  int rate = base.wav.sampleRate > 0 ? base.wav.sampleRate : shape.sampleRate;
  if (shape.sampleRate != rate) return core::failf("{} has another sample rate than the first run", core::quote(part));
  int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::fail(core::sysError("open", part, errno));
  auto st = [&]() -> core::Status {
    std::vector<char> buf(1 << 16);
    for (int64_t done = 0; done < shape.dataBytes;) {
      auto want = static_cast<std::size_t>(std::min<int64_t>(shape.dataBytes - done, static_cast<int64_t>(buf.size())));
      ssize_t got = ::pread(in, buf.data(), want, kWavHeaderBytes + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return core::failf("read {}: {}", core::quote(part), got == 0 ? "unexpected end of file" : std::strerror(errno));
      TRY(writeAllAt(base.fd, {buf.data(), static_cast<std::size_t>(got)}, base.end + done, base.path));
      done += got;
    }
    return restateWavHeader(base.fd, base.path, rate, base.wav.dataBytes + shape.dataBytes);
  }();
  ::close(in);
  return st;
}

// The part's audio pages restamped into the base's stream: its serial number, the
// next page numbers, and positions after the base's last one. The part's own
// header pages (its first two packets) are left out.
core::Status appendOgg(const JoinBase& base, const std::string& part) {
  int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::fail(core::sysError("open", part, errno));
  auto st = [&]() -> core::Status {
    auto serial = base.last->serial();
    auto sequence = base.last->sequence();
    int64_t at = 0, out = base.end;
    int packets = 0;
    bool any = false;
    while (auto page = TRY(readOggPage(in, at))) {
      at += static_cast<int64_t>(page->bytes.size());
      any = true;
      if (packets < 2) {
        packets += page->packetsEnded();
        continue;
      }
      auto g = page->granule();
      page->restamp(serial, ++sequence, g == -1 ? -1 : base.granule + g,
                    static_cast<uint8_t>(page->flags() & ~kOggFirstPage));
      TRY(writeAllAt(base.fd, page->bytes, out, base.path));
      out += static_cast<int64_t>(page->bytes.size());
    }
    if (!any && TRY(fileSize(part)) > 0) return core::failf("{} holds no Ogg pages", core::quote(part));
    if (out == base.end || !(base.last->flags() & kOggLastPage)) return {};
    // The base's stream no longer ends where it did.
    auto last = *base.last;
    last.restamp(serial, last.sequence(), last.granule(), static_cast<uint8_t>(last.flags() & ~kOggLastPage));
    if (::fdatasync(base.fd) != 0) return core::fail(core::sysError("fsync", base.path, errno));
    return writeAllAt(base.fd, last.bytes, last.offset, base.path);
  }();
  ::close(in);
  return st;
}

// A join appends each run in turn to the first run's file. Before each append a
// note "<first run>.append" states the file's length and the run being appended,
// so an append a crash cut off is undone (the run is still there) or taken as done
// (the run is gone: it was in).
std::string appendNote(const std::string& base) { return base + ".append"; }

core::Status writeAppendNote(const std::string& base, int64_t end, const std::string& part) {
  auto note = appendNote(base);
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::sysError("create", note, errno));
  auto text = fmt::format("{}\n{}\n", end, core::baseName(part));
  auto st = writeAllAt(fd, text, 0, note);
  if (st && ::fsync(fd) != 0) st = core::fail(core::sysError("fsync", note, errno));
  ::close(fd);
  if (!st) {
    ::unlink(note.c_str());
    return st;
  }
  return syncPath(core::dirName(base), O_RDONLY | O_DIRECTORY);
}

// Cuts `base` back to `end` bytes (a WAV header restated to match).
core::Status cutBack(const std::string& base, int64_t end) {
  if (::truncate(base.c_str(), end) != 0) return core::fail(core::sysError("truncate", base, errno));
  if (lowerExtension(base) != ".wav") return {};
  auto shape = TRY(wavShape(base));
  int fd = ::open(base.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(core::sysError("open", base, errno));
  auto st = restateWavHeader(fd, base, shape.sampleRate, shape.dataBytes);
  ::close(fd);
  return st;
}

core::Status settleAppend(const std::string& note) {
  auto text = TRY(core::readFile(note));
  auto base = note.substr(0, note.size() - std::string_view(".append").size());
  auto cut = text.find('\n');
  auto part = core::joinPath(core::dirName(base), core::trim(text.substr(cut == std::string::npos ? 0 : cut + 1)));
  if (cut != std::string::npos && core::fileExists(base) && core::fileExists(part))
    TRY(cutBack(base, std::atoll(text.substr(0, cut).c_str())));
  if (::unlink(note.c_str()) != 0 && errno != ENOENT) return core::fail(core::sysError("remove", note, errno));
  return {};
}

// Appends `part` after the recording in `base`, checks the length, and removes
// `part` once it is in. On failure `base` is cut back to what it was.
core::Status appendRun(const std::string& basePath, const std::string& part) {
  int64_t want = TRY(RecordingDurationMs(basePath)) + (TRY(fileSize(part)) > 0 ? TRY(RecordingDurationMs(part)) : 0);
  JoinBase base{.fd = ::open(basePath.c_str(), O_RDWR | O_CLOEXEC), .path = basePath};
  if (base.fd < 0) return core::fail(core::sysError("open", basePath, errno));
  const bool wav = lowerExtension(basePath) == ".wav";
  auto st = wav ? findWavEnd(base) : findOggEnd(base);
  if (st) st = writeAppendNote(basePath, base.end, part);
  if (!st) {
    ::close(base.fd);
    return st;
  }
  st = wav ? appendWav(base, part) : appendOgg(base, part);
  if (st && ::fdatasync(base.fd) != 0) st = core::fail(core::sysError("fsync", basePath, errno));
  ::close(base.fd);
  if (st) {
    auto got = RecordingDurationMs(basePath);
    if (!got) st = core::fail(got.error());
    else if (std::abs(*got - want) > kSeamToleranceMs)
      st = core::failf("{} lasts {} ms after the append, its runs {} ms", core::quote(basePath), *got, want);
  }
  if (!st) {
    if (auto undone = cutBack(basePath, base.end); undone) ::unlink(appendNote(basePath).c_str());
    return st;
  }
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return core::fail(core::sysError("remove", part, errno));
  TRY(syncPath(core::dirName(basePath), O_RDONLY | O_DIRECTORY));
  ::unlink(appendNote(basePath).c_str());
  return {};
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
  const std::regex note(fmt::format(R"(call_{}\.run[0-9]{{1,6}}\.(ogg|wav)\.append)", callID), std::regex::icase);
  std::vector<std::string> notes;
  for (; it != end; it.increment(ec)) {
    if (ec) return core::failf("list recordings {}: {}", core::quote(dir), ec.message());
    std::smatch m;
    auto file = it->path().filename().string();
    if (std::regex_match(file, m, name)) out.push_back({std::stoi(m[1].str()), it->path().string()});
    else if (std::regex_match(file, note)) notes.push_back(it->path().string());
  }
  // A join cut off by a crash is settled before its runs are used again.
  for (const auto& n : notes) TRY_WRAP("settle an interrupted join", settleAppend(n));
  std::erase_if(out, [](const RecordingSegment& s) { return !core::fileExists(s.path); });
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
  for (const auto& s : segments)
    if (lowerExtension(s) != ext) return core::failf("{} is not a {} recording", core::quote(s), ext);
  // A first run whose encoder never wrote a byte holds nothing to append to.
  std::size_t first = 0;
  while (first + 1 < segments.size() && TRY(fileSize(segments[first])) == 0) ++first;
  for (std::size_t i = first + 1; i < segments.size(); ++i)
    TRY_WRAP(fmt::format("append {} to {}", core::baseName(segments[i]), core::baseName(segments[first])),
             appendRun(segments[first], segments[i]));
  TRY(moveIntoPlace(segments[first], out));
  for (std::size_t i = 0; i < first; ++i) ::unlink(segments[i].c_str());
  return RecordingDurationMs(out).value_or(0);
}

core::Result<std::unique_ptr<SessionRecorder>> OpenRecorderByExtension(const std::string& path, int sampleRate) {
  auto ext = lowerExtension(path);
  if (ext == ".wav") return TRY(WAVRecorder::Open(path, sampleRate));
  if (ext == ".ogg") return TRY(OggRecorder::Open(path, sampleRate, DetectRecordingBackend().FFmpegPath));
  return core::failf("no recorder for {}", core::quote(path));
}

}  // namespace audio
