#!/usr/bin/env bash
# CPU per hour of audio of the session audio path (capture → mix → record, as WAV
# and as Ogg/Opus) side by side with `parec | ffmpeg` doing the same capture and
# encode, all in one run on a private PulseAudio daemon with noise playing into
# the default output and the test microphone. Figures are ratios to the baseline.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
seconds=${AUDIO_BENCH_SECONDS:-10}
prog=$build_dir/bench/audio/audio_pipeline_cost
[ -x "$prog" ] || { echo "missing $prog: build the audio_pipeline_cost target" >&2; exit 1; }

source bench/pulse_rig.sh audio
daemon_pid=$(cat "$pulse_dir/pid")

# Sound on both inputs for the whole run, so the encoders work on a real signal.
sox -q -n -r 48000 -c 2 "$work/noise.wav" synth $((seconds * 8 + 20)) pinknoise vol 0.2
paplay --latency-msec=50 "$work/noise.wav" & players+=($!)
paplay --latency-msec=50 -d velmora_mic "$work/noise.wav" & players+=($!)

# The monitor's own format, so the baseline receives what the capturer receives.
read -r rate channels < <(pactl list short sources | awk '$2 == "velmora_null.monitor" {sub("Hz", "", $6); sub("ch", "", $5); print $6, $5}')

daemon_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$daemon_pid/stat"; }

# Prints "<cpu seconds of the command and its children> <cpu seconds of the sound server>".
measure() {
  local before after
  before=$(daemon_cpu)
  /usr/bin/time -f "%U %S" -o "$work/time" bash -c "$1" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $1" >&2; cat "$work/stderr" >&2; exit 1; }
  after=$(daemon_cpu)
  awk -v b="$before" -v a="$after" '{printf "%.3f %.3f\n", $1 + $2, a - b}' "$work/time"
}

parec_cmd="timeout -s INT $seconds parec -d @DEFAULT_MONITOR@ --format=float32le --rate=$rate --channels=$channels --latency-msec=20"
ffmpeg_in="ffmpeg -loglevel error -f f32le -ar $rate -ac $channels -i pipe:0 -ac 1 -ar 16000"
declare -A cpu server
read -r cpu[base_ogg] server[base_ogg] < <(measure "$parec_cmd | $ffmpeg_in -c:a libopus -application voip -b:a 24k -y $work/base.ogg")
read -r cpu[base_wav] server[base_wav] < <(measure "$parec_cmd | $ffmpeg_in -c:a pcm_s16le -y $work/base.wav")
read -r cpu[sys_ogg] server[sys_ogg] < <(measure "$prog ogg $seconds $work/sys.ogg")
read -r cpu[sys_wav] server[sys_wav] < <(measure "$prog wav $seconds $work/sys.wav")
read -r cpu[mix_ogg] server[mix_ogg] < <(measure "$prog ogg $seconds $work/mix.ogg @DEFAULT_SOURCE@")
read -r cpu[mix_wav] server[mix_wav] < <(measure "$prog wav $seconds $work/mix.wav @DEFAULT_SOURCE@")

per_hour() { awk -v c="$1" -v s="$seconds" 'BEGIN {printf "%.1f", c / s * 3600}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

echo "audio path CPU per hour of audio ($seconds s runs; monitor ${rate} Hz ${channels} ch; lower is better)"
printf "%-44s %14s %10s %18s\n" "pipeline" "cpu s / audio h" "ratio" "sound server cpu s"
row() {
  printf "%-44s %14s %10s %18s\n" "$1" "$(per_hour "${cpu[$2]}")" "$(ratio "${cpu[$2]}" "${cpu[$3]}")" "${server[$2]}"
}
for fmt in ogg wav; do
  row "parec | ffmpeg ($fmt, baseline)" "base_$fmt" "base_$fmt"
  row "velmora capture -> record ($fmt, system audio)" "sys_$fmt" "base_$fmt"
  row "velmora capture -> mix -> record ($fmt, +mic)" "mix_$fmt" "base_$fmt"
done
