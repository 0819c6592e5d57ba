#!/usr/bin/env bash
# Memory of the desktop window idle on Home after start: the app and every process it
# starts (WebKit's web and network processes), as PSS under Xvfb, beside browser mode
# showing the same Home (the app serving it, and the headless Chromium that draws it),
# all in one run against the dev cloud with the same connected account.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${BUILD_DIR:-build}
settle=${WINDOW_BENCH_SETTLE_SECONDS:-20}
app=$build_dir/velmora-live
[ -x "$app" ] || { echo "missing $app: build the velmora-live target" >&2; exit 1; }
for tool in Xvfb curl /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
app=$(realpath "$app")

work=$(mktemp -d /tmp/velmora-window-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Waits (bounded) until the command succeeds.
await() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  exit 1
}

# A process and all its descendants, one pid a line.
tree() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$c"; done
}
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# "name kib" for each process of the tree, names summed (several renderers are one row).
tree_pss() {
  local p
  for p in $(tree "$1"); do
    [ -e "/proc/$p/exe" ] && echo "$(basename "$(readlink "/proc/$p/exe")") $(pss_kib "$p")"
  done | awk '{sum[$1] += $2} END {for (n in sum) print n, sum[n]}' | sort
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

api_port=$(free_port)
web_port=$(free_port)
/usr/bin/python3 tools/devcloud/devcloud.py --api-port "$api_port" --web-port "$web_port" --quiet --auto-approve \
  --parent-pid $$ &
pids+=($!)
await curl -sf "http://127.0.0.1:$api_port/__admin/health"

# One private home for both runs: the account connected in browser mode is the window's too.
mkdir -p "$work/data" "$work/config" "$work/logs"
app_env=(HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" LOG_DIR="$work/logs"
  VELMORA_LOCAL_HOST="local_${api_port}|${web_port}")
[ "$(id -u)" = 0 ] && app_env+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)

# ---- browser mode: the server, connected, with Home open in headless Chromium
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY "${app_env[@]}" "$app" --serve --port 0 >"$work/serve.out" 2>&1) &
serve_pid=$!
pids+=($serve_pid)
await grep -Eq 'token=[0-9a-f]{48}' "$work/serve.out"
url=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{48}' "$work/serve.out" | head -1)
base=${url%%/\?*}
token=${url##*token=}
rpc() { curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data '[]' "$base/rpc/$1"; }
rpc ConnectVelmora >/dev/null
await sh -c "curl -sf -X POST -H 'Authorization: Bearer $token' --data '[]' '$base/rpc/PollVelmoraConnect' | grep -q '\"connected\":true'"

/usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/chromium" --remote-debugging-port=0 \
  --window-size=1280,900 "$url" >/dev/null 2>&1 &
chromium_pid=$!
pids+=($chromium_pid)
sleep "$settle"
tree_pss "$serve_pid" >"$work/serve.pss"
tree_pss "$chromium_pid" >"$work/chromium.pss"
kill "$chromium_pid" "$serve_pid"
wait "$chromium_pid" "$serve_pid" 2>/dev/null || true

# ---- the desktop window on its own X server
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
await test -s "$work/display"
(cd "$work" && exec env "${app_env[@]}" DISPLAY=":$(cat "$work/display")" "$app" >"$work/window.out" 2>&1) &
window_pid=$!
pids+=($window_pid)
sleep "$settle"
kill -0 "$window_pid" || { echo "the window exited:" >&2; cat "$work/window.out" >&2; exit 1; }
tree_pss "$window_pid" >"$work/window.pss"
# The same pages weighed among the window's own processes only (needs root to read page frames).
[ "$(id -u)" = 0 ] && /usr/bin/python3 bench/window/group_pss.py $(tree "$window_pid") >"$work/window.own" || : >"$work/window.own"
others=$({ grep -l 'libwebkit2gtk-4\.1' /proc/[0-9]*/maps 2>/dev/null || true; } | wc -l)
load_ms=$(grep -rh 'page loaded' "$work" 2>/dev/null | grep -oE '"load_ms": ?[0-9]+' | grep -oE '[0-9]+' | head -1 || true)

sum() { awk '{s += $2} END {print s + 0}' "$1"; }
serve_kib=$(sum "$work/serve.pss")
chromium_kib=$(sum "$work/chromium.pss")
browser_kib=$((serve_kib + chromium_kib))
window_kib=$(sum "$work/window.pss")
window_app_kib=$(awk -v n="$(basename "$app")" '$1 == n {print $2}' "$work/window.pss")

row() { printf "%-50s %9s %7s\n" "$@"; }
echo "memory idle on Home ${settle} s after start: PSS of each process in MiB, one run (ratios against browser mode)"
row "" "PSS MiB" "ratio"
row "browser mode: velmora-live --serve (baseline)" "$(mib "$serve_kib")" "1.00"
row "window: velmora-live, the app process" "$(mib "${window_app_kib:-0}")" "$(ratio "${window_app_kib:-0}" "$serve_kib")"
while read -r name kib; do
  [ "$name" = "$(basename "$app")" ] || row "window: $name" "$(mib "$kib")" ""
done <"$work/window.pss"
row "browser mode: --serve and the Chromium page (baseline)" "$(mib "$browser_kib")" "1.00"
row "window: all its processes (target: 200 or less)" "$(mib "$window_kib")" "$(ratio "$window_kib" "$browser_kib")"
if [ -s "$work/window.own" ]; then
  own_kib=$(sum "$work/window.own")
  row "window: the same, pages shared only among its own" "$(mib "$own_kib")" "$(ratio "$own_kib" "$browser_kib")"
fi
# PSS splits a library's pages among every process mapping it, so other WebKit programs
# running now make the first figure smaller than the window alone would be.
echo "processes mapping WebKit's library now: $others (the window's own are 3)"
echo "window page loaded in ${load_ms:-?} ms"
