// The cloud client: one per target. It holds the account token (loaded from
// the target's token file), refreshes it single-flight, runs the device login,
// and offers every REST operation of the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "velmora/errors.hpp"
#include "velmora/records.hpp"
#include "velmora/url.hpp"

namespace velmora {

class Transport;
struct HTTPRequest;

// The HTTP client of NewWithOptions; none gives the defaults.
struct HTTPOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);  // whole exchange, bodies included
  core::Clock* clock = nullptr;                                   // token expiry; null: the system clock
};

// The chat-completions proxy's answer: bytes and status even when it failed.
struct ChatCompletionsResult {
  std::string body;
  int status = 0;
};

class Client {
 public:
  static core::Result<std::shared_ptr<Client>> NewWithOptions(std::string_view baseURL, std::string_view webURL,
                                                              std::string_view tokenPath,
                                                              std::optional<HTTPOptions> http = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& webBaseURL() const { return webBaseURL_; }
  const std::string& tokenPath() const { return tokenPath_; }

  // ---- account and token
  core::Result<AccountStatus> Status(const core::Context& ctx);
  // The access token, refreshed when due. `rejected` is a token the service has
  // just refused (an early expiry, a revocation): it counts as stale whatever its
  // expiry says, so it is refreshed, once for all callers that saw it refused.
  core::Result<std::string> AccessToken(const core::Context& ctx, std::string_view rejected = {});
  core::Result<DeviceAuthorization> StartDeviceFlow(const core::Context& ctx);
  core::Status PollDeviceFlow(const core::Context& ctx, std::string_view deviceCode);
  core::Status Disconnect();

  // ---- request routines (every operation goes through them)
  // `body` null: no body. `result` null or a 204: the answer is discarded.
  core::Status doRequest(const core::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view contentType, const std::string* body, std::string_view bearer,
                         core::Json* result);
  core::Status doAuthorized(const core::Context& ctx, std::string_view method, std::string_view path,
                            std::string_view contentType, const std::string* body, core::Json* result);
  core::Status postForm(const core::Context& ctx, std::string_view path, FormValues form, core::Json* result);

  // ---- REST operations
  core::Result<LiveSyncAccount> GetLiveSyncAccount(const core::Context& ctx);
  core::Result<LiveSyncSnapshot> GetLiveSyncSnapshot(const core::Context& ctx, int limit, int offset);
  core::Result<LiveSyncFolder> CreateLiveSyncFolder(const core::Context& ctx, const LiveSyncFolderInput& input);
  core::Result<LiveSyncFolder> RenameLiveSyncFolder(const core::Context& ctx, std::string_view folderID,
                                                    const LiveSyncFolderInput& input);
  core::Status DeleteLiveSyncFolder(const core::Context& ctx, std::string_view folderID);
  core::Result<LiveSyncFolder> RestoreLiveSyncFolder(const core::Context& ctx, std::string_view folderID);
  core::Result<LiveSyncQuestionPack> GetQuestionPack(const core::Context& ctx, std::string_view folderID);
  core::Result<LiveSyncQuestionPack> ReplaceQuestionPack(const core::Context& ctx, std::string_view folderID,
                                                         const ReplaceQuestionPackInput& input);
  // The raw JSON of the folder's guide; none when missing or null.
  core::Result<std::optional<std::string>> GetFolderGuide(const core::Context& ctx, std::string_view folderID);
  core::Result<std::string> SaveFolderGuide(const core::Context& ctx, std::string_view folderID,
                                            std::string_view guideJSON);
  core::Result<Interview> UploadLiveSyncInterview(const core::Context& ctx, const UploadLiveSyncInterviewInput& input);
  core::Result<std::vector<Folder>> ListFolders(const core::Context& ctx);
  core::Result<Interview> CreateInterview(const core::Context& ctx, const CreateInterviewInput& input);
  core::Result<Interview> ImportCopilot(const core::Context& ctx, std::string_view interviewID,
                                        std::string_view transcript, std::string_view audioPath,
                                        const ProgressFunc& onProgress);
  core::Status DeleteInterview(const core::Context& ctx, std::string_view interviewID);
  core::Result<LiveSessionLease> CreateLiveSession(const core::Context& ctx, std::string_view clientSessionID);
  core::Result<LiveSessionLease> RenewLiveSession(const core::Context& ctx, std::string_view leaseID);
  core::Result<LiveSessionLease> CloseLiveSession(const core::Context& ctx, std::string_view leaseID);
  // On a non-2xx answer the error carries the HTTPError and `partial` (when
  // given) receives the bytes and status.
  core::Result<ChatCompletionsResult> LiveChatCompletions(const core::Context& ctx, std::string_view baseURL,
                                                          std::string_view body,
                                                          ChatCompletionsResult* partial = nullptr);

  // The lease token of the current live session, empty when none was issued.
  std::string liveLeaseToken() const;

  // What a streamed multipart upload sends (defined in multipart_upload.hpp).
  struct MultipartPlan;

 private:
  Client() = default;
  struct RefreshSignal;

  // Sends `req` and checks the answer: transport errors, HTTP errors, JSON decoding.
  core::Status exchange(const core::Context& ctx, HTTPRequest& req, core::Json* result);
  core::Status setToken(const Token& token);
  Token tokenFromResponse(const core::Json& answer, const std::string& usedRefreshToken) const;
  void storeLeaseToken(const std::string& leaseToken);
  core::Result<Interview> uploadMultipart(const core::Context& ctx, std::string_view path, MultipartPlan& plan,
                                          const ProgressFunc& onProgress, const std::string& bearer,
                                          std::string_view fallbackID);
  Interview interviewFromAnswer(const core::Json& answer, std::string_view fallbackID) const;

  std::string baseURL_, webBaseURL_, tokenPath_;
  std::unique_ptr<Transport> http_;
  core::Clock* clock_ = nullptr;

  mutable std::mutex mu_;
  std::optional<Token> token_;
  bool refreshing_ = false;
  std::shared_ptr<RefreshSignal> refreshDone_;
  std::string liveLeaseToken_;
};

// baseURL trimmed of white space and trailing "/" + "/chat/completions".
std::string ChatCompletionsURL(std::string_view baseURL);

}  // namespace velmora
