// Finding the cloud folder for a local project: created, or, when the cloud
// already has an active folder of that name, that one.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "velmora/client.hpp"

namespace livesync {

// Creates the folder; on "FOLDER_NAME_CONFLICT" returns the active folder of exactly that name.
core::Result<velmora::LiveSyncFolder> createOrReuseLiveSyncFolder(const core::Context& ctx, velmora::Client& client,
                                                                  std::string_view name);
// The first active folder whose trimmed name equals `name` trimmed (case-sensitive).
core::Result<velmora::LiveSyncFolder> findActiveLiveSyncFolderByName(const core::Context& ctx,
                                                                     velmora::Client& client, std::string_view name);

}  // namespace livesync
