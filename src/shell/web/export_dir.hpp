// Where browser mode's "save dialogs" put files: there is no native dialog, so
// each save gets a fresh name in the export directory.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace shell::web {

// EXPORT_DIR (trimmed, made absolute), or ~/Downloads.
std::string exportDir();

// A path in `dir` for `suggestedName` that does not exist yet: the name is reduced
// to its last path element and numbered ("a (2).ogg") when taken. Creates `dir`.
core::Result<std::string> reserveExportPath(const std::string& dir, std::string_view suggestedName);

}  // namespace shell::web
