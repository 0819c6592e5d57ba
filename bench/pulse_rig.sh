# Sourced by the end-to-end benchmark scripts: a work folder under /tmp named after
# the bench ($1), a private PulseAudio daemon in it (exported to the programs run
# after), and `players` whose processes are ended with the daemon on exit.
work=$(mktemp -d "/tmp/velmora-$1-bench.XXXXXX")
pulse_dir=$work/pulse
players=()
cleanup() {
  for p in "${players[@]}"; do kill "$p" 2>/dev/null || true; done
  scripts/pulse-private stop "$pulse_dir"
  rm -rf "$work"
}
trap cleanup EXIT
scripts/pulse-private start "$pulse_dir"
export $(scripts/pulse-private env "$pulse_dir")
