// Identifiers from the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace core {

// Fills `out` from getrandom(2); fails with the system's error when the kernel refuses.
Status readSystemRandom(std::span<uint8_t> out);
// Where fallible identifier makers take their bytes from, so tests can make it fail.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// Fills `out` with `n` random bytes; aborts only if the kernel refuses.
void randomBytes(void* out, std::size_t n);
// 2*n lower-case hexadecimal digits.
std::string randomHex(std::size_t nbytes);
// 2*n lower-case hexadecimal digits from `source`, or its error.
Result<std::string> randomHex(std::size_t nbytes, const RandomSource& source);
// A version-4 UUID in its canonical lower-case form.
std::string newUUID();

}  // namespace core
