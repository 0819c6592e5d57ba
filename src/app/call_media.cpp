// A call's recording as the interface's player fetches it. The stored path comes
// from a database other programs write, so the rules of the audio export hold:
// only the call's own recording inside the recordings folder.
#include "app/app.hpp"
#include "storage/store.hpp"

namespace app {

Result<std::string> App::CallRecordingFile(int64_t callID) {
  if (callID <= 0) return core::fail("call id is required");
  auto call = TRY(fromStoreForRead([&](storage::SQLiteStore& s) { return s.GetCall(ctx(), callID); }));
  if (call.ID == 0 || !call.HasAudio) return core::fail("no audio recording for this session");
  auto path = TRY(callAudioPath(call));
  if (path.empty()) return core::fail("recording file missing");
  return path;
}

}  // namespace app
