#!/usr/bin/env bash
# Browser mode's throughput and peak memory for 2,000 operation calls with 50 in
# flight (AppVersion: the server's own cost, nothing behind it), side by side with
# the same requests to a minimal Beast echo server, all in one run on loopback.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
requests=${WEB_BENCH_REQUESTS:-2000}
inflight=${WEB_BENCH_INFLIGHT:-50}
load=$build_dir/bench/web/web_load
echo_server=$build_dir/bench/web/web_echo
app=$build_dir/velmora-live
for p in "$load" "$echo_server" "$app"; do
  [ -x "$p" ] || { echo "missing $p: build the web_load, web_echo and velmora-live targets" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velmora-web-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (bounded) until file $1 matches the regular expression $2.
await() {
  for _ in $(seq 200); do grep -Eq "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for $2 in $1" >&2
  exit 1
}

# The app in a private home, as a new user would start it.
app=$(realpath "$app")
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" LOG_DIR="$work/logs" "$app" --serve --port 0 >"$work/app.out" 2>&1) &
app_pid=$!
pids+=($app_pid)
await "$work/app.out" 'token=[0-9a-f]{48}'
app_port=$(sed -nE 's|.*127\.0\.0\.1:([0-9]+)/\?token=.*|\1|p' "$work/app.out" | head -1)
token=$(sed -nE 's|.*token=([0-9a-f]{48}).*|\1|p' "$work/app.out" | head -1)

"$echo_server" >"$work/echo.out" &
echo_pid=$!
pids+=($echo_pid)
await "$work/echo.out" '^[0-9]+$'
echo_port=$(head -1 "$work/echo.out")

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

read -r echo_s echo_n echo_bad < <("$load" "$echo_port" /echo - "$requests" "$inflight")
read -r app_s app_n app_bad < <("$load" "$app_port" /rpc/AppVersion "$token" "$requests" "$inflight")
echo_rps=$(awk -v n="$echo_n" -v s="$echo_s" 'BEGIN {printf "%.0f", n / s}')
app_rps=$(awk -v n="$app_n" -v s="$app_s" 'BEGIN {printf "%.0f", n / s}')
echo_mib=$(awk -v k="$(hwm_kib "$echo_pid")" 'BEGIN {printf "%.1f", k / 1024}')
app_mib=$(awk -v k="$(hwm_kib "$app_pid")" 'BEGIN {printf "%.1f", k / 1024}')

echo "browser mode under load: $requests POST requests, $inflight in flight over keep-alive connections"
printf "%-40s %10s %8s %8s %14s %8s\n" "server" "req/s" "ratio" "non-200" "peak RSS MiB" "ratio"
printf "%-40s %10s %8s %8s %14s %8s\n" "Beast echo, one I/O thread (baseline)" "$echo_rps" "1.00" "$echo_bad" "$echo_mib" "1.00"
printf "%-40s %10s %8s %8s %14s %8s\n" "velmora-live --serve, /rpc/AppVersion" "$app_rps" "$(ratio "$app_rps" "$echo_rps")" \
  "$app_bad" "$app_mib" "$(ratio "$app_mib" "$echo_mib")"
