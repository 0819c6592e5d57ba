// Looks up an embedded web UI file by the path a request names.
#include <span>

#include "shell/web_assets.hpp"

namespace webassets {

std::span<const Asset> allAssets();  // the generated table

const Asset* find(std::string_view path) {
  // The query string and fragment are not part of the file's name.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& asset : allAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace webassets
