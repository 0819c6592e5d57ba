// Internal to the cloud client: what a streamed multipart upload sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmora/client.hpp"

namespace velmora {

struct Client::MultipartPlan {
  struct Field {
    std::string name, value, errorContext;  // errorContext: "write title", ...
  };
  std::vector<Field> fields;
  int audioFd = -1;       // owned; the body writer closes it
  std::string audioName;  // file name of the "audio" part
  int64_t total = 0;      // progress total: file size + texts + framing allowance
  ~MultipartPlan();
};

}  // namespace velmora
