// What every session recorder shares.
#include "audio/recorder.hpp"

namespace audio {

const core::Error& ErrRecorderClosed() {
  static const core::Error err = core::Error::sentinel("recorder closed");
  return err;
}

}  // namespace audio
