// Where a call went off the record: one row per pause, in a table of its own that
// the research worker never reads.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.hpp"

namespace storage {

struct CallPause {
  int64_t ID = 0;
  int64_t CallID = 0;
  int64_t OffsetMs = 0;  // where in the call's recording: the audio before and after meet here
  std::string PausedAt;
  std::string ResumedAt;  // empty while the pause lasts, or when the call ended paused
};
void to_json(core::Json& j, const CallPause& p);

}  // namespace storage
