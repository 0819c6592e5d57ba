// Speaker labels of live transcript lines.
#include "app/app.hpp"

namespace app {

std::string App::formatSpeakerLabelForUI(const storage::BatchSpeakerMeta& meta) {
  return storage::ResearcherSpeakerLabel(meta.SpeakerRole, meta.SpeakerID, "");
}

}  // namespace app
