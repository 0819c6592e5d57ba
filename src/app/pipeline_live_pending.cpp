// Stand-in for the live transcription pipeline until it lands: a live session
// gets as far as the cloud binding (call, guide snapshot and settings row are
// real) and then reports that transcription is not available. The live pipeline
// (pipeline_live.cpp) replaces this file: bindLiveSession binds the cloud proxy
// for "call-<id>" into cfg, runPipeline runs the session task and ends with
// clearSession(run.sessionID).
#include "app/app.hpp"

namespace app {

Status App::bindLiveSession(const core::Context&, config::Config&, int64_t) {
  return core::fail("live transcription is not available yet");
}

void App::runPipeline(SessionRun run) { clearSession(run.sessionID); }

}  // namespace app
