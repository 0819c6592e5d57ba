// A call's recording file, as the export, the player and the uploads read it.
#pragma once

#include <string>

#include "core/error.hpp"
#include "storage/records.hpp"

namespace app {

using core::Result;
using core::Status;

// The file of a call's recording for upload: empty when the call has no audio or the
// file is gone; "recording file inaccessible: %w" for other failures.
Result<std::string> callAudioPath(const storage::CallDetail& call);
// Copies src to a new or truncated dst (mode 0666 before the umask).
Status copyFile(const std::string& src, const std::string& dst);

}  // namespace app
