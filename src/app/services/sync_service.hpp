// Cloud sync: the pull loop and immediate pulls, the pull status, and the pushes
// and uploads (a finished interview's audio, a whole project, everything not yet
// synced, question-pack edits, an interview imported with its transcript).
//
// Holds no lock of its own: the pull tasks are counted by the application's
// background work, and what it reads or writes lives in the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/sync_records.hpp"
#include "app/services/tracker_ops.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "storage/records.hpp"

namespace velmora {
class Client;
struct Folder;
}  // namespace velmora
namespace livesync {
struct Deps;
}

namespace app {

class AccountService;
class Background;
class EventSink;

class SyncService {
 public:
  struct Deps {
    core::Clock& clock;
    core::Context appCtx;
    StoreAccess& store;
    AccountService& account;
    EventSink& events;
    Background& background;
    // Reports an operation's failure to the interface.
    std::function<void(std::string_view)> emitError;
  };
  explicit SyncService(Deps deps);

  // ---- the pull loop
  // Starts the pull loop for the life of ctx.
  void startLoop(const core::Context& ctx);
  // One pull in the background (120 s limit); "livesync:pulled" when it succeeds.
  void pullNow();
  Result<storage::LiveSyncStatus> status();
  // The cached client and whether an account is connected (this may refresh the token).
  Result<std::pair<std::shared_ptr<velmora::Client>, bool>> connection(const core::Context& ctx);
  // The client of a connected account; velmora::ErrNotConnected otherwise.
  Result<std::shared_ptr<velmora::Client>> requireOnline(const core::Context& ctx);

  // ---- pushes and uploads
  Result<VelmoraUploadResult> uploadCallAudio(int64_t callID, std::string_view title);
  Result<VelmoraUploadResult> syncInterview(int64_t callID);
  Result<LiveSyncPushResult> syncProject(int64_t projectID);
  Result<LiveSyncPushResult> syncAllUnsynced();
  Result<QuestionPackView> replaceQuestionPack(int64_t projectID, std::vector<storage::CoreQuestion> questions,
                                               int64_t expectedVersion);
  Result<VelmoraUploadResult> uploadCallWithTranscript(int64_t callID, std::string_view title,
                                                       std::string_view description, std::string_view folderID,
                                                       std::string_view folderName);
  Result<std::vector<velmora::Folder>> listFolders();

 private:
  livesync::Deps pullDeps();
  const core::Context& ctx() const { return appCtx_; }
  Result<VelmoraUploadResult> uploadCallAudioToCore(int64_t callID, std::string_view title);
  Result<LiveSyncPushResult> syncResearchBatch(int64_t projectID);
  Status pushLocalQuestionPackIfCoreEmpty(const core::Context& ctx, storage::SQLiteStore& store, int64_t projectID,
                                          std::string_view folderID);
  void emitUploadProgress(std::string_view stage, int percent);

  core::Clock& clock_;
  core::Context appCtx_;
  StoreAccess& store_;
  AccountService& account_;
  EventSink& events_;
  Background& background_;
  tracker::Host ops_;
};

}  // namespace app
