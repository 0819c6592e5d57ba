/*
 * Gets a cloud folder by name, trying the create first and searching only after the cloud reports
 * a name conflict. The search reads one snapshot and compares trimmed names.
 */
#include "livesync/folders.hpp"

#include "core/strings.hpp"

namespace livesync {

core::Result<velmora::LiveSyncFolder> createOrReuseLiveSyncFolder(const core::Context& ctx, velmora::Client& client,
                                                                  std::string_view name) {
  auto created = client.CreateLiveSyncFolder(ctx, velmora::LiveSyncFolderInput{std::string(name), std::nullopt});
  if (created) return created;
  auto* h = created.error().as<velmora::HTTPError>();
  // Failures that are not HTTP errors, or carry another code, go back to the caller unchanged.
  if (!h || h->Code != "FOLDER_NAME_CONFLICT") return created;
  return findActiveLiveSyncFolderByName(ctx, client, name);
}

core::Result<velmora::LiveSyncFolder> findActiveLiveSyncFolderByName(const core::Context& ctx,
                                                                     velmora::Client& client, std::string_view name) {
  // Every page carries all folders, so the smallest page is enough.
  auto snap = TRY(client.GetLiveSyncSnapshot(ctx, 1, 0));
  auto want = core::trimView(name);
  for (auto& f : snap.ActiveFolders)
    if (core::trimView(f.Name) == want) return f;
  // After a conflict with no active match in the snapshot, the caller sees this error instead of
  // the conflict.
  return core::failf("velmora: no active folder named {}", core::quote(name));
}

}  // namespace livesync
