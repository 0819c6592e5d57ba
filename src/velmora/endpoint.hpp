// Cloud targets: which deployment of the service the application talks to,
// host specifications of developer builds, and the per-target token file path.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora {

struct Endpoint {
  std::string ID;       // "prod", "dev", "local", "custom" or "local-<api>-<web>"
  std::string Label;    // shown to the user
  std::string BaseURL;  // REST API origin, no trailing "/"
  std::string WebURL;   // web application origin, no trailing "/"
  bool operator==(const Endpoint&) const = default;
};

// Origins of the hosted deployments (build settings).
std::string productionOrigin();

// The fixed target table: "prod", "dev" and "local".
const std::map<std::string, Endpoint>& Targets();

// The target of the whole application: the baked API of a release build, else
// VELMORA_LOCAL_HOST (a local target only), else "local". An invalid
// VELMORA_LOCAL_HOST leaves no target; cloud features then report its message.
core::Result<Endpoint> ActiveEndpoint();

core::Result<Endpoint> ParseHostSpec(std::string_view spec);
// The canonical target id for a name, empty for an unknown one.
std::string NormalizeTarget(std::string_view name);

// $XDG_CONFIG_HOME (or ~/.config) joined with "Velmorik".
core::Result<std::string> tokenDir();
core::Result<std::string> TokenPathForTarget(std::string_view target);
core::Result<std::string> defaultTokenPath();

}  // namespace velmora
