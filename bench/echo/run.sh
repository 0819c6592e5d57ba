#!/usr/bin/env bash
# Echo reduction figures on a synthetic room, beside the plain mix of the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
prog=${BUILD_DIR:-build}/bench/echo/echo_reduction_figures
[ -x "$prog" ] || { echo "missing $prog: build the echo_reduction_figures target" >&2; exit 1; }
"$prog" "${ECHO_BENCH_SECONDS:-60}"
