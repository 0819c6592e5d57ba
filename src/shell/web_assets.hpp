// The built web interface, embedded in the binary at build time.
#pragma once

#include <string_view>

namespace webassets {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/app-1234.js", ...
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

// The asset served for `path` ("/" gives /index.html); null when there is none.
const Asset* find(std::string_view path);

}  // namespace webassets
