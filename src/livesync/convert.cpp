/*
 * Copies live-sync records between the cloud client's types and the store's types, with no checks
 * and no I/O. pageFromSnapshot builds a whole store page out of the smaller converters, and
 * toWireQuestions is the one conversion back towards the cloud.
 */
#include "livesync/convert.hpp"

namespace livesync {

storage::CoreFolder toCoreFolder(const velmora::LiveSyncFolder& f) {
  // Values are matched to fields by position, so reordering fields of like type in CoreFolder
  // would still compile but mix up the data.
  return {f.ID, f.Name, f.Description, f.CreatedAt, f.UpdatedAt, f.DeletedAt};
}

storage::CoreInterview toCoreInterview(const velmora::LiveSyncInterview& i) {
  return {i.ID, i.Title, i.Status, i.FolderID, i.LiveSourceID, i.SourceType, i.CreatedAt, i.UpdatedAt, i.WebURL};
}

std::vector<storage::CoreQuestion> toCoreQuestions(const std::vector<velmora::LiveSyncQuestion>& qs) {
  std::vector<storage::CoreQuestion> out;
  out.reserve(qs.size());
  for (auto& q : qs) out.push_back({q.ID, q.Text});
  return out;
}

std::vector<velmora::LiveSyncQuestion> toWireQuestions(const std::vector<storage::CoreQuestion>& qs) {
  std::vector<velmora::LiveSyncQuestion> out;
  out.reserve(qs.size());
  for (auto& q : qs) out.push_back({q.ID, q.Text});
  return out;
}

storage::CoreQuestionPack toCorePack(const velmora::LiveSyncQuestionPack& p) {
  return {p.FolderID, toCoreQuestions(p.Questions), p.Version};
}

storage::LiveSyncPage pageFromSnapshot(const velmora::LiveSyncSnapshot& s, std::vector<std::string> seenFolderIDs) {
  storage::LiveSyncPage page;
  for (auto& f : s.ActiveFolders) page.ActiveFolders.push_back(toCoreFolder(f));
  for (auto& f : s.DeletedFolders) page.DeletedFolders.push_back(toCoreFolder(f));
  page.Interviews.reserve(s.Interviews.size());
  for (auto& i : s.Interviews) page.Interviews.push_back(toCoreInterview(i));
  for (auto& p : s.QuestionPacks) page.QuestionPacks.push_back(toCorePack(p));
  page.Offset = s.Offset;
  page.Limit = s.Limit;
  page.TotalInterviews = s.TotalInterviews;
  page.HasMore = s.HasMore;
  page.FinalPage = !s.HasMore;
  // pullPages passes the folder ids of the pages before this one; the ids of this page are not in
  // the list yet.
  page.SeenFolderIDs = std::move(seenFolderIDs);
  return page;
}

}  // namespace livesync
