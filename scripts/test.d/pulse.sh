# Sourced by scripts/test: a private PulseAudio daemon with null sinks for the
# real-audio tests (capture of the default output's monitor, microphone lookup).
pulse_dir=$(mktemp -u /tmp/velmora-pulse.XXXXXX)
if scripts/pulse-private start "$pulse_dir"; then
  export $(scripts/pulse-private env "$pulse_dir")
  on_exit "scripts/pulse-private stop '$pulse_dir'"
else
  echo "warning: private PulseAudio daemon did not start; real-audio tests will skip" >&2
fi
# Inside the suite a missing server is a failure, not a reason to skip.
export VELMORA_REQUIRE_PULSE=1
