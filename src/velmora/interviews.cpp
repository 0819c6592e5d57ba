// Interview operations: folder list, creation, live-sync upload, transcript
// import and deletion.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/strings.hpp"
#include "velmora/client.hpp"
#include "velmora/multipart_upload.hpp"

namespace velmora {

namespace {

// Creates, deletes and fills interviews through the service's API. Creation and deletion send
// their requests through doAuthorized, while the two uploads gather text fields and an open audio
// file in a MultipartPlan and pass it with a bearer token to uploadMultipart. Answers are read
// leniently by member and turned into an Interview by interviewFromAnswer. The allowance
// approximates the bytes of boundaries and part headers; it affects the reported progress, not
// what is sent.
constexpr int64_t kFramingAllowance = 1024;

// Opens the audio file for the upload; its size counts as 0 when unknown.
core::Status openAudio(const std::string& path, int& fd, std::string& name, int64_t& size) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open leaves fd at -1, which the plan's destructor takes as nothing to close. After a
  // success the plan owns the descriptor.
  if (fd < 0) return core::fail(core::wrap("open call audio", core::sysError("open", path, errno)));
  struct stat st{};
  size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  name = core::baseName(path);
  return {};
}

// A non-object, a missing member and a non-string value all give an empty string, so a malformed
// answer shows up as an empty ID instead of an exception.
std::string member(const core::Json& j, const char* key) {
  auto it = j.is_object() ? j.find(key) : j.end();
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Interview Client::interviewFromAnswer(const core::Json& answer, std::string_view fallbackID) const {
  Interview iv{member(answer, "id"), member(answer, "status"), member(answer, "web_url")};
  // The ID has to be settled before the link is derived from it. An empty answer with fallback
  // "a1" yields a link ending in "/research/interview/a1".
  if (iv.ID.empty()) iv.ID = std::string(fallbackID);
  if (iv.WebURL.empty() && !iv.ID.empty()) iv.WebURL = webBaseURL_ + "/research/interview/" + escapePathSegment(iv.ID);
  return iv;
}

core::Result<Interview> Client::CreateInterview(const core::Context& ctx, const CreateInterviewInput& input) {
  // Names and IDs of blanks count as not given. With neither present, the request mentions no
  // folder at all.
  auto folderID = core::trim(input.FolderID), folderName = core::trim(input.FolderName);
  if (!folderID.empty() && !folderName.empty())
    return core::fail("velmora: folder_id and folder_name are mutually exclusive");
  core::Json body = {{"title", input.Title}, {"description", input.Description}, {"notes", input.Notes}};
  if (!folderID.empty()) body["folder_id"] = folderID;
  else if (!folderName.empty()) body["folder_name"] = folderName;
  auto text = body.dump();
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", "/api/interviews", "application/json", &text, &answer));
  if (member(answer, "id").empty()) return core::fail("velmora: create interview response has no ID");
  return interviewFromAnswer(answer, "");
}

core::Status Client::DeleteInterview(const core::Context& ctx, std::string_view interviewID) {
  return doAuthorized(ctx, "DELETE", "/api/interviews/" + escapePathSegment(core::trim(interviewID)),
                      "application/json", nullptr, nullptr);
}

core::Result<Interview> Client::UploadLiveSyncInterview(const core::Context& ctx,
                                                        const UploadLiveSyncInterviewInput& input) {
  // Required inputs are checked before the file is opened, and the file before a token is
  // requested, so bad input ends the call early.
  auto source = core::trim(input.LiveSourceID);
  if (source.empty()) return core::fail("velmora: live_source_id is required");
  auto audioPath = core::trim(input.AudioPath);
  if (audioPath.empty()) return core::fail("velmora: audio path is required");
  MultipartPlan plan;
  int64_t size = 0;
  TRY(openAudio(audioPath, plan.audioFd, plan.audioName, size));
  plan.fields.push_back({"live_source_id", source, "write live_source_id"});
  for (auto [name, value] : {std::pair{"folder_id", &input.FolderID}, {"title", &input.Title},
                             {"language", &input.Language}}) {
    // Blank optional values are left out of the form instead of being sent empty.
    auto v = core::trim(*value);
    if (!v.empty()) plan.fields.push_back({name, v, std::string("write ") + name});
  }
  // A file of 99,976 bytes gives a total of 101,000, so progress stands at 50 once 50,500 body
  // bytes have been read.
  plan.total = size + kFramingAllowance;
  auto bearer = TRY(AccessToken(ctx));
  // The empty fallback ID makes an answer without an ID detectable in the next check.
  auto iv = TRY(uploadMultipart(ctx, "/api/live-sync/interviews", plan, input.OnProgress, bearer, ""));
  if (iv.ID.empty()) return core::fail("velmora: live-sync upload response has no ID");
  return iv;
}

core::Result<Interview> Client::ImportCopilot(const core::Context& ctx, std::string_view interviewID,
                                              std::string_view transcript, std::string_view audioPath,
                                              const ProgressFunc& onProgress) {
  auto bearer = TRY(AccessToken(ctx));
  auto id = core::trim(interviewID);
  MultipartPlan plan;
  int64_t size = 0;
  // Audio is optional here: a blank path leaves audioFd at -1, and the writer then sends the
  // transcript alone.
  if (auto path = core::trim(audioPath); !path.empty()) TRY(openAudio(path, plan.audioFd, plan.audioName, size));
  plan.fields.push_back({"transcript", std::string(transcript), "write transcript multipart field"});
  plan.total = size + static_cast<int64_t>(transcript.size()) + kFramingAllowance;
  // Passing the caller's ID as fallback means an answer without one still names the interview.
  return uploadMultipart(ctx, "/api/interviews/" + escapePathSegment(id) + "/import-copilot", plan,
                         onProgress, bearer, id);
}

}  // namespace velmora
