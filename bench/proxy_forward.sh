#!/usr/bin/env bash
# Forwarding into sandboxes against the same traffic sent straight to the app, in one run:
# a large GET and a 16 MiB WebSocket echo through the subdomain path (entry straight to the app,
# and one through a TCP forward), and small GETs per second through the subdomain path; the
# same large and small GETs through a port share link.
#
# Usage: bench/proxy_forward.sh [GET bytes] [small requests]   (defaults 1 GiB, 5000, in 5 rounds)
#   BENCH_DIR   the benchmark build (default build-bench; built here when missing)
#   PROXY_BENCH_THREADS   io threads of the app and the TCP forward (default 4); the API serves its
#                         connections on one-thread shards, as the daemon does
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench=${BENCH_DIR:-$here/build-bench}
if [ ! -x "$bench/proxy_forward_bench" ]; then
  cmake -S "$here/bench" -B "$bench" -G Ninja >/dev/null
  cmake --build "$bench" -j3 --target proxy_forward_bench sandbox-exec
fi
standin=$(dirname "$(find "$bench" -path '*tools/bin/sandbox-exec' -print -quit)")
export PATH="$standin:$here/tools/bin:$PATH"
exec "$bench/proxy_forward_bench" "${1:-1073741824}" "${2:-5000}"
