// The Range header of a request for a file's bytes (one range of "bytes=" only;
// several ranges, other units and malformed text mean the whole file).
#pragma once

#include <cstdint>
#include <string_view>

namespace shell::web {

struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  uint64_t first = 0, last = 0;  // inclusive, within the file, for Part
};

ByteRange parseByteRange(std::string_view header, uint64_t size);

}  // namespace shell::web
