/*
 * Reads single Ogg pages from a file descriptor at a given offset and rewrites their header fields
 * in place. A page stays one contiguous byte string, header, segment table and body together, and
 * the accessors decode fields from fixed positions in it. Reading checks the stored checksum over
 * the whole page, and restamping computes it anew, so both share one CRC routine.
 */
#include "audio/ogg_pages.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/fs.hpp"

namespace audio {

namespace {

constexpr std::size_t kHeaderBytes = 27;

// The checksum of Ogg pages: CRC-32 with polynomial 0x04c11db7, not reflected, starting at 0.
const std::array<uint32_t, 256>& crcTable() {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

// Takes the page by value: the checksum is defined with its own field zeroed, and clearing it in a
// copy leaves the stored value for the caller to compare.
uint32_t pageCrc(std::string page) {
  std::memset(page.data() + 22, 0, 4);
  uint32_t crc = 0;
  for (unsigned char c : page) crc = (crc << 8) ^ crcTable()[((crc >> 24) ^ c) & 0xff];
  return crc;
}

template <class T>
T readLE(const std::string& s, std::size_t at) {
  T v = 0;
  // The uint8_t cast stops a byte of 0x80 or more from sign-extending over the higher bytes.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

template <class T>
void writeLE(std::string& s, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) s[at + i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}

// Reads exactly `size` bytes at `offset`; false at the end of the file.
core::Result<bool> readExactly(int fd, char* out, std::size_t size, int64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::sysError("read", "ogg file", errno));
    // A file ending partway through the range also gives false, with `out` partly filled.
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int64_t OggPage::granule() const { return readLE<int64_t>(bytes, 6); }
uint32_t OggPage::serial() const { return readLE<uint32_t>(bytes, 14); }
uint32_t OggPage::sequence() const { return readLE<uint32_t>(bytes, 18); }

int OggPage::packetsEnded() const {
  int n = 0;
  auto segments = static_cast<uint8_t>(bytes[26]);
  for (std::size_t i = 0; i < segments; ++i)
    if (static_cast<uint8_t>(bytes[kHeaderBytes + i]) < 255) ++n;
  return n;
}

void OggPage::restamp(uint32_t serialNo, uint32_t sequenceNo, int64_t granulePos, uint8_t flagBits) {
  bytes[5] = static_cast<char>(flagBits);
  writeLE(bytes, 6, granulePos);
  writeLE(bytes, 14, serialNo);
  writeLE(bytes, 18, sequenceNo);
  // Must come last, since the checksum covers the fields written above.
  writeLE(bytes, 22, pageCrc(bytes));
}

// An error means the read itself failed; an empty result means no valid page starts here, whether
// through end of file, a wrong header or a checksum mismatch.
core::Result<std::optional<OggPage>> readOggPage(int fd, int64_t offset) {
  OggPage page{offset, std::string(kHeaderBytes, '\0')};
  if (!TRY(readExactly(fd, page.bytes.data(), kHeaderBytes, offset))) return std::nullopt;
  if (page.bytes.compare(0, 4, "OggS") != 0 || page.bytes[4] != 0) return std::nullopt;
  auto segments = static_cast<uint8_t>(page.bytes[26]);
  page.bytes.resize(kHeaderBytes + segments);
  if (!TRY(readExactly(fd, page.bytes.data() + kHeaderBytes, segments, offset + kHeaderBytes))) return std::nullopt;
  std::size_t body = 0;
  // The table's lengths add up to the body size, at most 255 * 255 = 65025 bytes.
  for (std::size_t i = 0; i < segments; ++i) body += static_cast<uint8_t>(page.bytes[kHeaderBytes + i]);
  auto head = page.bytes.size();
  page.bytes.resize(head + body);
  if (!TRY(readExactly(fd, page.bytes.data() + head, body, offset + static_cast<int64_t>(head)))) return std::nullopt;
  if (readLE<uint32_t>(page.bytes, 22) != pageCrc(page.bytes)) return std::nullopt;
  return page;
}

}  // namespace audio
