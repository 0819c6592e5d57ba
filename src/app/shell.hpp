// What the application needs from its host: where its events go, and the save
// dialog and browser it may open. The GTK window and browser mode implement it; the
// application stores one at start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace app {

struct FileFilter {
  std::string displayName;  // e.g. "Audio"
  std::string pattern;      // e.g. "*.ogg;*.wav"
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Delivers a named event with one JSON payload (null for none); callable from any thread.
  virtual void emit(std::string_view event, const core::Json& payload) = 0;
  // Asks where to save a file; empty when the user cancels.
  virtual std::string saveFileDialog(std::string_view title, std::string_view suggestedName,
                                     const std::vector<FileFilter>& filters) = 0;
  virtual void openURL(std::string_view url) = 0;
  virtual void quit() = 0;
};

}  // namespace app
