/*
 * Turns the outcome of each recorder write into the one notice on screen. A failed write takes
 * precedence over the recorder's own state, and the message is compared with the one shown, so
 * logging and notifying happen only on a change.
 */
#include "app/disk_notice.hpp"

namespace app {

void DiskNotice::observe(const core::Status& written, const audio::RecordingWriteState& state) {
  std::string_view message;
  std::optional<core::Error> err = state.err;
  if (!written) {
    message = kDiskFailedMessage;
    err = written.error();
  } else if (state.writes == audio::RecordingWrites::Holding) {
    message = kDiskHoldingMessage;
  } else if (state.writes == audio::RecordingWrites::Losing) {
    message = kDiskLosingMessage;
  }
  if (message == shown_) return;
  if (message.empty()) {
    log_.info("recording written again");
    notify_(false, "");
  } else {
    if (err) log_.error("write recording chunk failed", {{"err", *err}, {"notice", message}});
    else log_.error("write recording chunk failed", {{"notice", message}});
    notify_(true, message);
  }
  // Keeping a view is enough, because the messages are constants that live as long as the program.
  shown_ = message;
}

}  // namespace app
