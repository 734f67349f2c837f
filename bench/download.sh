#!/usr/bin/env bash
# Mount-file download rate and memory: the daemon serves a large file (default 1 GiB) from a
# sandbox mount over GET /sandboxes/:id/files/..., and `cat` reads the same file, in one run.
# Reports the rate ratio and the daemon's peak RSS growth while it served the file.
#
# Usage: bench/download.sh [SIZE_MIB]     (the daemon is the Release one of bench/daemon.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${1:-1024}
source "$here/bench/daemon.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/mount"
head -c "$((size_mib << 20))" /dev/urandom >"$work/mount/big.bin"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KEL_DATA_DIR="$work/data" KEL_BACKENDS=sandbox_exec run_daemon --api-port "$port" >"$work/daemon.log" 2>&1 &
pids+=($!)
api="http://127.0.0.1:$port"
for _ in $(seq 600); do curl -fsS -o /dev/null "$api/health" 2>/dev/null && break; sleep 0.1; done
dpid=$(pgrep -f "kel-ctrl/tovvmd --api-port $port" | head -n1 || true)
[ -n "$dpid" ] || { echo "download: the daemon did not start (see $work/daemon.log)" >&2; cat "$work/daemon.log" >&2; exit 1; }
id=$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"backend_type\":\"sandboxexec\",\"sandbox_type\":\"shell\",\"mounts\":[{\"host_path\":\"$work/mount\",\"sandbox_path\":\"/workspace\"}]}" \
  "$api/sandboxes" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
rss_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$dpid/status"; }
base_rss=$(rss_kib VmRSS)

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The file is in the page cache for both readers.
cat "$work/mount/big.bin" >/dev/null
t0=$(now_ms)
curl -fsS -o /dev/null "$api/sandboxes/$id/files/big.bin?mount_path=/workspace"
t_daemon=$(( $(now_ms) - t0 ))
peak_rss=$(rss_kib VmHWM)
t0=$(now_ms)
cat "$work/mount/big.bin" >/dev/null
t_cat=$(( $(now_ms) - t0 ))

echo "download: ${size_mib} MiB file"
awk -v ms="$t_daemon" -v m="$size_mib" 'BEGIN {printf "  through the daemon: %d ms (%.0f MiB/s)\n", ms, m * 1000 / (ms > 0 ? ms : 1)}'
awk -v ms="$t_cat" -v m="$size_mib" 'BEGIN {printf "  cat of the file:    %d ms (%.0f MiB/s)\n", ms, m * 1000 / (ms > 0 ? ms : 1)}'
awk -v a="$t_cat" -v b="$t_daemon" 'BEGIN {if (b > 0) printf "  rate ratio (daemon / cat): %.2f\n", a / b}'
awk -v a="$peak_rss" -v b="$base_rss" 'BEGIN {printf "  daemon peak RSS growth: %.1f MiB\n", (a - b) / 1024}'
