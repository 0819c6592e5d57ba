// Identifiers from the operating system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace core {

// Fills `out` with `n` random bytes from getrandom(2); aborts only if the kernel refuses.
void randomBytes(void* out, std::size_t n);
// 2*n lower-case hexadecimal digits.
std::string randomHex(std::size_t nbytes);
// A version-4 UUID in its canonical lower-case form.
std::string newUUID();

}  // namespace core
