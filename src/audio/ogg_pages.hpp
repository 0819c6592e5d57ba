// Ogg pages read and restamped: enough to append one Ogg Opus recording of ours to
// another in place, its packets copied as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace audio {

struct OggPage {
  int64_t offset = 0;  // where the page starts in its file
  std::string bytes;   // the whole page, header included
  uint8_t flags() const { return static_cast<uint8_t>(bytes[5]); }
  int64_t granule() const;
  uint32_t serial() const;
  uint32_t sequence() const;
  // Packets that end on this page (lacing values below 255).
  int packetsEnded() const;
  // Sets the stream fields and the flags, and fixes the checksum.
  void restamp(uint32_t serial, uint32_t sequence, int64_t granule, uint8_t flags);
};

inline constexpr uint8_t kOggFirstPage = 0x02;
inline constexpr uint8_t kOggLastPage = 0x04;

// The whole page at `offset` of the open file, or nothing at its end or where a page
// is cut off or damaged (a file a crash or a full disk ended mid-page).
core::Result<std::optional<OggPage>> readOggPage(int fd, int64_t offset);

}  // namespace audio
