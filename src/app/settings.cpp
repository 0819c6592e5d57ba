// The settings operations: the stored row read and written through its own
// short-lived store, merged over the environment into the effective configuration.
#include "app/app.hpp"
#include "config/settings.hpp"
#include "core/strings.hpp"
#include "storage/store.hpp"
#include "velmora/endpoint.hpp"

namespace app {

namespace {

config::TargetInfo activeTarget() {
  auto ep = velmora::ActiveEndpoint();
  if (!ep) return {};
  return {ep->ID, ep->BaseURL};
}

// The canonical id of a stored target; ids outside the fixed table (local-<api>-<web>) as stored.
std::string canonicalTarget(std::string_view stored) {
  auto n = velmora::NormalizeTarget(stored);
  return n.empty() ? core::trim(stored) : n;
}

// Runs fn on a store opened (created if missing) at `dbPath` and closed afterwards.
template <class F>
auto withSettingsStore(const std::string& dbPath, core::Clock& clock, F&& fn) -> decltype(fn(
    std::declval<storage::SQLiteStore&>())) {
  auto store = TRY(storage::OpenSQLite(dbPath, storage::OpenOptions{.clock = &clock}));
  auto result = fn(*store);
  store->Close();
  return result;
}

}  // namespace

Result<config::Config> LoadEffective(core::Clock& clock) {
  auto cfg = TRY(config::Load());
  auto opened = storage::OpenSQLite(cfg.DBPath, storage::OpenOptions{.clock = &clock});
  if (!opened) return core::fail(core::wrap("open sqlite for settings", opened.error()));
  auto row = (*opened)->GetAppSettings(core::Context());
  (*opened)->Close();
  if (!row) return core::fail(row.error());
  return config::MergeSettingsRow(row->second, std::move(cfg), row->first);
}

Result<config::AppSettingsView> App::GetAppSettings() {
  auto cfg = TRY(config::Load());
  return withSettingsStore(cfg.DBPath, clock(), [&](storage::SQLiteStore& s) -> Result<config::AppSettingsView> {
    auto row = TRY(s.GetAppSettings(ctx()));
    return config::SettingsViewWithAutoTuneDiff(row.second, cfg, row.first, activeTarget());
  });
}

Status App::SaveAppSettings(const config::AppSettingsPayload& payload) {
  TRY(config::ValidateSettingsPayload(payload));
  auto row = config::SettingsPayloadToStorage(payload, activeTarget().ID);
  // A save is the user's own choice: it becomes the baseline and ends any auto-tune difference.
  row.STTManualBaselineJSON = config::STTBaselineJSON(config::baselineOfRow(row));
  row.STTLastAutoTuneJSON.clear();
  auto cfg = TRY(config::Load());
  auto previousTarget = TRY(withSettingsStore(cfg.DBPath, clock(), [&](storage::SQLiteStore& s) -> Result<std::string> {
    auto prev = s.GetAppSettings(ctx());
    TRY(s.UpsertAppSettings(ctx(), row));
    return prev && prev->second ? prev->first.VelmoraTarget : std::string();
  }));
  auto stored = core::trimView(row.VelmoraTarget).empty() ? std::string("dev") : row.VelmoraTarget;
  if (canonicalTarget(previousTarget) != canonicalTarget(stored)) resetVelmoraClient();
  return core::ok();
}

Result<config::Config> effectiveConfigFromPayload(const config::AppSettingsPayload& payload) {
  auto cfg = TRY(config::Load());
  TRY(config::ValidateSettingsPayload(payload));
  return config::ConfigFromSettingsPayload(std::move(cfg), payload);
}

std::string App::exportDirectory() {
  auto cfg = LoadEffective(clock());
  return cfg ? cfg->ExportDir : config::exportDirFromEnv();
}

}  // namespace app
