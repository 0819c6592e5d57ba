/*
 * Draws bytes from getrandom and formats them as hexadecimal text or UUIDs. Callers of randomBytes
 * get no error to handle, while the randomHex overload with a source passes a failure back.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace core {

Status readSystemRandom(std::span<uint8_t> out) {
  auto* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances until the span is full.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("getrandom", "", errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return ok();
}

void randomBytes(void* out, std::size_t n) {
  // No entropy source means no safe identifiers at all.
  if (!readSystemRandom({static_cast<uint8_t*>(out), n})) std::abort();
}

namespace {
std::string hexOf(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The width of two keeps leading zeros: byte 10 becomes "0a", so the length is always twice the
  // byte count.
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

std::string randomHex(std::size_t nbytes) {
  std::vector<uint8_t> bytes(nbytes);
  randomBytes(bytes.data(), nbytes);
  return hexOf(bytes);
}

Result<std::string> randomHex(std::size_t nbytes, const RandomSource& source) {
  std::vector<uint8_t> bytes(nbytes);
  TRY(source(bytes));
  return hexOf(bytes);
}

std::string newUUID() {
  uint8_t b[16];
  randomBytes(b, sizeof b);
  // The high four bits of byte 6 hold version 4 (0xAB becomes 0x4B), and the top two bits of byte
  // 8 hold the variant (0xFF becomes 0xBF).
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace core
