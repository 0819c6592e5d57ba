// Live-sync operations: account, snapshot pages, folders, question packs and
// folder guides.
#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "velmora/client.hpp"
#include "velmora/decode.hpp"

namespace velmora {

namespace {

// Offers the live-sync and folder endpoints as typed calls. Input is checked or clamped, sent
// through doAuthorized and the answer decoded into a record; paths below a single folder come from
// folderPath. Some calls then complete or reject an answer that lacks a needed member. Guides take
// another way: they stay raw JSON text, are read from the question-pack answer and are written to
// a path of their own.
constexpr const char* kJSON = "application/json";
// Sent when the caller saves blank text, so the request still carries a complete guide object.
constexpr const char* kEmptyGuide = R"({"intro":"","blocks":[]})";
// Returned when the answer to a save holds no guide; unlike the request form it also has
// total_minutes.
constexpr const char* kDefaultGuide = R"({"intro":"","total_minutes":0,"blocks":[]})";

// Refusing a blank ID keeps a folder call from addressing the folder collection instead. " f1 "
// with "/guide" gives "/api/live-sync/folders/f1/guide".
core::Result<std::string> folderPath(std::string_view folderID, std::string_view suffix = "") {
  auto id = core::trim(folderID);
  if (id.empty()) return core::fail("velmora: folder id is required");
  return "/api/live-sync/folders/" + escapePathSegment(id) + std::string(suffix);
}

// The raw "guide" member of an answer, none when missing or null.
std::optional<std::string> guideOf(const core::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("guide");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  // The value is serialised anew, so its spacing may differ from the text the service sent.
  return it->dump();
}

}  // namespace

core::Result<LiveSyncAccount> Client::GetLiveSyncAccount(const core::Context& ctx) {
  core::Json answer;
  TRY(doAuthorized(ctx, "GET", "/api/live-sync/account", kJSON, nullptr, &answer));
  auto acc = TRY(decodeRecord<LiveSyncAccount>(answer));
  acc.Username = core::trim(acc.Username);
  acc.Plan = core::trim(acc.Plan);
  // Tested after trimming, so a username of blanks is rejected too. A blank plan is no error and
  // falls back to "Free".
  if (acc.Username.empty()) return core::fail("velmora: account response has no username");
  if (acc.Plan.empty()) acc.Plan = "Free";
  return acc;
}

core::Result<LiveSyncSnapshot> Client::GetLiveSyncSnapshot(const core::Context& ctx, int limit, int offset) {
  // A limit of 0 or -5 becomes 100 and an offset of -1 becomes 0. There is no upper bound here, so
  // a large limit is passed on as given.
  if (limit <= 0) limit = 100;
  if (offset < 0) offset = 0;
  core::Json answer;
  TRY(doAuthorized(ctx, "GET", fmt::format("/api/live-sync/snapshot?limit={}&offset={}", limit, offset), kJSON,
                   nullptr, &answer));
  return decodeRecord<LiveSyncSnapshot>(answer);
}

core::Result<LiveSyncFolder> Client::CreateLiveSyncFolder(const core::Context& ctx, const LiveSyncFolderInput& input) {
  // Trimming serves the test alone; the name is sent exactly as the caller wrote it.
  if (core::trimView(input.Name).empty()) return core::fail("velmora: folder name is required");
  auto body = core::Json(input).dump();
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", "/api/live-sync/folders", kJSON, &body, &answer));
  auto folder = TRY(decodeRecord<LiveSyncFolder>(answer));
  // A folder without an ID could not be addressed by the other calls, so it is treated as a
  // failure.
  if (folder.ID.empty()) return core::fail("velmora: create folder response has no ID");
  return folder;
}

core::Result<LiveSyncFolder> Client::RenameLiveSyncFolder(const core::Context& ctx, std::string_view folderID,
                                                          const LiveSyncFolderInput& input) {
  // The path comes first, so a missing folder ID is reported ahead of a missing name.
  auto path = TRY(folderPath(folderID));
  if (core::trimView(input.Name).empty()) return core::fail("velmora: folder name is required");
  auto body = core::Json(input).dump();
  core::Json answer;
  TRY(doAuthorized(ctx, "PUT", path, kJSON, &body, &answer));
  return decodeRecord<LiveSyncFolder>(answer);
}

core::Status Client::DeleteLiveSyncFolder(const core::Context& ctx, std::string_view folderID) {
  auto path = TRY(folderPath(folderID));
  // The null answer pointer means that success is judged without decoding a record.
  return doAuthorized(ctx, "DELETE", path, kJSON, nullptr, nullptr);
}

core::Result<LiveSyncFolder> Client::RestoreLiveSyncFolder(const core::Context& ctx, std::string_view folderID) {
  auto path = TRY(folderPath(folderID, "/restore"));
  core::Json answer;
  TRY(doAuthorized(ctx, "POST", path, kJSON, nullptr, &answer));
  auto folder = TRY(decodeRecord<LiveSyncFolder>(answer));
  // An answer may omit the ID; the caller's, trimmed as in the path, then fills the gap.
  if (folder.ID.empty()) folder.ID = core::trim(folderID);
  return folder;
}

core::Result<LiveSyncQuestionPack> Client::GetQuestionPack(const core::Context& ctx, std::string_view folderID) {
  auto path = TRY(folderPath(folderID, "/question-pack"));
  core::Json answer;
  TRY(doAuthorized(ctx, "GET", path, kJSON, nullptr, &answer));
  auto pack = TRY(decodeRecord<LiveSyncQuestionPack>(answer));
  // Same repair as in RestoreLiveSyncFolder: the pack always names its folder to the caller.
  if (pack.FolderID.empty()) pack.FolderID = core::trim(folderID);
  return pack;
}

core::Result<LiveSyncQuestionPack> Client::ReplaceQuestionPack(const core::Context& ctx, std::string_view folderID,
                                                               const ReplaceQuestionPackInput& input) {
  auto path = TRY(folderPath(folderID, "/question-pack"));
  auto body = core::Json(input).dump();
  core::Json answer;
  TRY(doAuthorized(ctx, "PUT", path, kJSON, &body, &answer));
  return decodeRecord<LiveSyncQuestionPack>(answer);
}

core::Result<std::optional<std::string>> Client::GetFolderGuide(const core::Context& ctx, std::string_view folderID) {
  auto path = TRY(folderPath(folderID, "/question-pack"));
  core::Json answer;
  TRY(doAuthorized(ctx, "GET", path, kJSON, nullptr, &answer));
  // Taken from the raw answer because decoding into LiveSyncQuestionPack would drop the guide. An
  // empty optional means there is none, which is not an error.
  return guideOf(answer);
}

core::Result<std::string> Client::SaveFolderGuide(const core::Context& ctx, std::string_view folderID,
                                                  std::string_view guideJSON) {
  auto path = TRY(folderPath(folderID, "/guide"));
  // The text is trimmed but not parsed, so malformed JSON is left for the service to judge.
  auto body = core::trim(guideJSON);
  if (body.empty()) body = kEmptyGuide;
  core::Json answer;
  TRY(doAuthorized(ctx, "PUT", path, kJSON, &body, &answer));
  return guideOf(answer).value_or(kDefaultGuide);
}

core::Result<std::vector<Folder>> Client::ListFolders(const core::Context& ctx) {
  core::Json answer;
  TRY(doAuthorized(ctx, "GET", "/api/folders", kJSON, nullptr, &answer));
  try {
    // A null answer passes and ends as an empty list, as does a missing or null "folders". An
    // array or a string is an error.
    if (!answer.is_object() && !answer.is_null()) throw std::invalid_argument("expected a JSON object");
    if (answer.is_object() && answer.contains("folders") && !answer["folders"].is_null())
      return answer["folders"].get<std::vector<Folder>>();
  } catch (const std::exception& e) {
    return core::fail(core::wrap("decode Velmora response", core::Error(e.what())));
  }
  return std::vector<Folder>{};
}

}  // namespace velmora
