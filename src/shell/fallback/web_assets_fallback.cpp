// Stand-in for the embedded interface when the web UI has not been built into
// this binary: one page that says so, so both shells still start.
#include "shell/web_assets.hpp"

namespace webassets {

namespace {
constexpr Asset kIndex{"/index.html", "text/html; charset=utf-8",
                       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora Live</title></head>"
                       "<body style=\"background:#020617;color:#e2e8f0;font-family:sans-serif\">"
                       "<p>The Velmora Live interface is not part of this build.</p></body></html>"};
}

const Asset* find(std::string_view path) {
  if (path == "/" || path == "/index.html") return &kIndex;
  return nullptr;
}

}  // namespace webassets
