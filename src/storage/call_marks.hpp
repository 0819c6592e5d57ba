// Moments the researcher marked in a call and the notes kept with it. Their own
// tables: the research worker never reads them.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.hpp"

namespace storage {

struct CallMark {
  int64_t ID = 0;
  int64_t CallID = 0;
  int64_t OffsetMs = 0;  // where in the call's recording
  std::string Note;
  std::string CreatedAt;
};
void to_json(core::Json& j, const CallMark& m);

}  // namespace storage
