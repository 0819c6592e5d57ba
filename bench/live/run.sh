#!/usr/bin/env bash
# Live transcription figures: turn latency with and without the store insert,
# CPU per audio hour of the live pipeline beside recording only, and catch-up
# after an outage of the speech-to-text proxy. One run on a private PulseAudio
# daemon with espeak-ng speech playing into the default output and the test
# microphone, and a private dev cloud.
#   LIVE_BENCH_TURNS (250), LIVE_BENCH_CPU_SECONDS (25), LIVE_BENCH_OUTAGE_SECONDS
#   (60; a shorter outage gives a quick run).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
turns=${LIVE_BENCH_TURNS:-250}
cpu_seconds=${LIVE_BENCH_CPU_SECONDS:-25}
outage_seconds=${LIVE_BENCH_OUTAGE_SECONDS:-60}
prog=$build_dir/bench/live/live_figures
[ -x "$prog" ] || { echo "missing $prog: build the live_figures target" >&2; exit 1; }

source bench/pulse_rig.sh live

# An interview's rhythm: a sentence, a pause, the answer from the other side.
espeak-ng -w "$work/question.wav" "Thanks for joining today, how does your team plan its week?"
espeak-ng -w "$work/answer.wav" "We meet on Monday morning and everyone brings the three things that matter most."
sox -q "$work/question.wav" -r 48000 -c 2 "$work/question-48k.wav" pad 0 1.2
sox -q "$work/answer.wav" -r 48000 -c 2 "$work/answer-48k.wav" pad 0 1.2
sox -q -n -r 48000 -c 2 "$work/gap.wav" trim 0 6
sox -q "$work/question-48k.wav" "$work/gap.wav" "$work/system.wav"
sox -q "$work/gap.wav" "$work/answer-48k.wav" "$work/mic.wav"
loop() { while :; do paplay --latency-msec=50 "$@" 2>/dev/null || return; done; }
loop "$work/system.wav" & players+=($!)
loop -d velmora_mic "$work/mic.wav" & players+=($!)

"$prog" "$turns" "$cpu_seconds" "$outage_seconds"
