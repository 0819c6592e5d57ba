// The cloud's wire records as the store's projection records, field for field.
#pragma once

#include <string>
#include <vector>

#include "storage/projection.hpp"
#include "velmora/records.hpp"

namespace livesync {

storage::CoreFolder toCoreFolder(const velmora::LiveSyncFolder& f);
storage::CoreInterview toCoreInterview(const velmora::LiveSyncInterview& i);
storage::CoreQuestionPack toCorePack(const velmora::LiveSyncQuestionPack& p);
std::vector<storage::CoreQuestion> toCoreQuestions(const std::vector<velmora::LiveSyncQuestion>& qs);
std::vector<velmora::LiveSyncQuestion> toWireQuestions(const std::vector<storage::CoreQuestion>& qs);
// One snapshot page; FinalPage when the cloud has no more.
storage::LiveSyncPage pageFromSnapshot(const velmora::LiveSyncSnapshot& s, std::vector<std::string> seenFolderIDs);

}  // namespace livesync
