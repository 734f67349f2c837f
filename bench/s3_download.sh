#!/usr/bin/env bash
# Image prewarm throughput and memory: the daemon prewarms a large object (default 1 GiB) from
# the loopback S3 peer, and curl fetches the same object through the same peer, in one run.
# Reports the time ratio (target <= 1.3) and the daemon's peak RSS growth (target <= 64 MiB).
#
# Usage: bench/s3_download.sh [SIZE_MIB]
#   (run after a build: the peer's modules come from build/ unless BUILD_DIR; the daemon is the
#   Release one of bench/daemon.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
size_mib=${1:-1024}
bench=s3_download
source "$here/bench/s3_gate.sh"
source "$here/bench/daemon.sh"

head -c "$((size_mib << 20))" /dev/urandom >"$work/object"
# -T streams the file (--data-binary would read it whole into memory first).
curl -fsS -T "$work/object" "$gate/__gate/object?key=images/big.ext4" >/dev/null
want=$(sha256sum "$work/object" | cut -d' ' -f1)
rm -f "$work/object"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# run.sh brings the cloud stand-in and the signing the daemon needs at start.
S3_ENABLED=1 S3_BUCKET=b AWS_ENDPOINT_URL="$gate" AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
  KEL_DATA_DIR="$work/data" KEL_BACKENDS=sandbox_exec run_daemon --api-port "$port" >"$work/daemon.log" 2>&1 &
pids+=($!)
api="http://127.0.0.1:$port"
for _ in $(seq 600); do curl -fsS -o /dev/null "$api/health" 2>/dev/null && break; sleep 0.1; done
dpid=$(pgrep -f "kel-ctrl/tovvmd --api-port $port" | head -n1 || true)
[ -n "$dpid" ] || { echo "s3_download: the daemon did not start (see $work/daemon.log)" >&2; cat "$work/daemon.log" >&2; exit 1; }
rss_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$dpid/status"; }
base_rss=$(rss_kib VmRSS)

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
t0=$(now_ms)
curl -fsS -H 'Content-Type: application/json' \
  -d '{"s3_image_key":"images/big.ext4","image":"big","backend_type":"firecracker"}' "$api/images/prewarm" >/dev/null
while :; do
  status=$(curl -fsS "$api/images/prewarm/status?image=big")
  case "$status" in *downloading_image*) sleep 0.05 ;; *) break ;; esac
done
t_prewarm=$(( $(now_ms) - t0 ))
grep -q '"ready"' <<<"$status" || { echo "s3_download: prewarm ended with $status" >&2; exit 1; }
peak_rss=$(rss_kib VmHWM)
got=$(sha256sum "$work/data/images/firecracker/big.ext4" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "s3_download: the prewarmed file differs from the object" >&2; exit 1; }

t0=$(now_ms)
curl -fsS -o "$work/curl.out" "$gate/__gate/object?key=images/big.ext4"
t_curl=$(( $(now_ms) - t0 ))

echo "s3_download: ${size_mib} MiB object"
echo "  prewarm through the daemon: ${t_prewarm} ms"
echo "  curl of the same object:    ${t_curl} ms"
awk -v a="$t_prewarm" -v b="$t_curl" 'BEGIN {if (b > 0) printf "  time ratio: %.2f (target <= 1.3)\n", a / b}'
awk -v a="$peak_rss" -v b="$base_rss" 'BEGIN {printf "  daemon peak RSS growth: %.1f MiB (target <= 64)\n", (a - b) / 1024}'
