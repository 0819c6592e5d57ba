// The window icon: assets/velmora-live.svg drawn as a PNG at build time and embedded,
// so the binary needs no files beside it and no SVG renderer at run time.
#pragma once

#include <cstddef>

namespace shell::gtk {
extern const unsigned char kIconPNG[];
extern const std::size_t kIconPNGSize;
}  // namespace shell::gtk
