#!/usr/bin/env bash
# Archive throughput and memory, in one run against the loopback S3 peer:
#  - create from a local archive (default 1 GiB of incompressible data) vs `tar -xzf` of it
#    (target <= 1.3);
#  - backup of a workspace of incompressible data (default 2 GiB) vs `tar -czf` plus `curl -T` of
#    the result to the same peer (target <= 1.5).
# Reports each ratio and the daemon's peak RSS growth in each (target <= 64 MiB).
#
# Usage: bench/archives.sh [CREATE_MIB] [BACKUP_MIB]
#   (run after a build: the peer's modules come from build/ unless BUILD_DIR; the daemon is the
#   Release one of bench/daemon.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
create_mib=${1:-1024}
backup_mib=${2:-2048}
bench=archives
source "$here/bench/s3_gate.sh"
source "$here/bench/daemon.sh"

# Incompressible files of 128 MiB (the last one smaller) adding up to $2 MiB under $1.
fill() {
  mkdir -p "$1"
  local left=$2 i=0
  while [ "$left" -gt 0 ]; do
    local n=$(( left < 128 ? left : 128 ))
    head -c "$((n << 20))" /dev/urandom >"$1/part-$i.bin"
    left=$(( left - n )); i=$(( i + 1 ))
  done
}
mkdir -p "$work/store"
fill "$work/src" "$create_mib"
(cd "$work/src" && sha256sum part-*.bin) >"$work/src.sha256"
tar -czf "$work/store/big.tar.gz" -C "$work/src" .
rm -rf "$work/src"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
S3_ENABLED=1 S3_BUCKET=b AWS_ENDPOINT_URL="$gate" AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
  CLOUD_LOCAL_STORAGE_PATH="$work/store" KEL_DATA_DIR="$work/data" KEL_BACKENDS=sandbox_exec \
  run_daemon --api-port "$port" >"$work/daemon.log" 2>&1 &
pids+=($!)
api="http://127.0.0.1:$port"
for _ in $(seq 600); do curl -fsS -o /dev/null "$api/health" 2>/dev/null && break; sleep 0.1; done
dpid=$(pgrep -f "kel-ctrl/tovvmd --api-port $port" | head -n1 || true)
[ -n "$dpid" ] || { echo "archives: the daemon did not start (see $work/daemon.log)" >&2; cat "$work/daemon.log" >&2; exit 1; }
rss_kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$dpid/status"; }
reset_peak() { echo 5 >"/proc/$dpid/clear_refs"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# --- create from the local archive ---------------------------------------------------------
sync
reset_peak; base_rss=$(rss_kib VmRSS)
t0=$(now_ms)
answer=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"name":"bench","image":"alpine","backend_type":"sandboxexec","s3_archive_key":"big.tar.gz"}' \
  "$api/sandboxes/from-archive")
t_create=$(( $(now_ms) - t0 ))
create_peak=$(rss_kib VmHWM)
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$answer")
ws="$work/data/sandboxes/$id/workspace"
# Every byte is in place once create has answered.
(cd "$ws" && sha256sum --quiet -c "$work/src.sha256") || { echo "archives: the workspace differs from the archive" >&2; exit 1; }

mkdir -p "$work/x"
t0=$(now_ms)
tar -xzf "$work/store/big.tar.gz" -C "$work/x"
t_untar=$(( $(now_ms) - t0 ))
rm -rf "$work/x"
# tar -xzf inflates through gzip(1), whose own inflate and CRC are several times slower than
# zlib's (the daemon's, through libarchive): its share of the baseline is shown beside it.
t0=$(now_ms)
gzip -dc "$work/store/big.tar.gz" >/dev/null
t_gunzip=$(( $(now_ms) - t0 ))

# --- backup ----------------------------------------------------------------------------------
rm -f "$ws"/part-*.bin
fill "$ws" "$backup_mib"
sync
reset_peak; base_rss2=$(rss_kib VmRSS)
t0=$(now_ms)
answer=$(curl -fsS -H 'Content-Type: application/json' -d '{"s3_destination_key":"backups/bench.tar.gz"}' \
  "$api/sandboxes/$id/backup")
t_backup=$(( $(now_ms) - t0 ))
backup_peak=$(rss_kib VmHWM)
size=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["size_bytes"])' "$answer")

# The baseline goes through the peer's unsigned route (curl's own signer also signs the empty
# Expect header, which the gate refuses); the daemon's request is signed and checked on top.
t0=$(now_ms)
tar -czf "$work/b.tar.gz" -C "$work/data/sandboxes/$id" workspace
curl -fsS -o /dev/null -H 'Expect:' -T "$work/b.tar.gz" "$gate/__gate/object?key=backups/baseline.tar.gz"
t_baseline=$(( $(now_ms) - t0 ))

echo "archives: create from a ${create_mib} MiB archive, backup of ${backup_mib} MiB"
echo "  create from archive: ${t_create} ms;  tar -xzf: ${t_untar} ms (gzip -dc alone: ${t_gunzip} ms)"
awk -v a="$t_create" -v b="$t_untar" 'BEGIN {if (b > 0) printf "  create ratio: %.2f (target <= 1.3)\n", a / b}'
awk -v a="$create_peak" -v b="$base_rss" 'BEGIN {printf "  daemon peak RSS growth (create): %.1f MiB (target <= 64)\n", (a - b) / 1024}'
echo "  backup: ${t_backup} ms (${size} bytes);  tar -czf + curl -T: ${t_baseline} ms"
awk -v a="$t_backup" -v b="$t_baseline" 'BEGIN {if (b > 0) printf "  backup ratio: %.2f (target <= 1.5)\n", a / b}'
awk -v a="$backup_peak" -v b="$base_rss2" 'BEGIN {printf "  daemon peak RSS growth (backup): %.1f MiB (target <= 64)\n", (a - b) / 1024}'
