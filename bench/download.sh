#!/usr/bin/env bash
# Mount-file download rate and memory: the daemon serves a large file (default 1 GiB) from a
# sandbox mount over GET /sandboxes/:id/files/..., and `cat` reads the same file, in one run.
# Reports the rate ratio and the daemon's peak RSS growth while it served the file, and beside
# them the ratio of a bare sendfile loop that curl reads the same way (the transport's ceiling).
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
# The same file from a bare sendfile loop (no HTTP framework, no routing): what curl and the
# loopback transport allow on this machine, printed beside the goal.
cat >"$work/bare.py" <<'PY'
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.recv(65536)
    fd = os.open(sys.argv[1], os.O_RDONLY)
    size = os.fstat(fd).st_size
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
    sent = 0
    while sent < size:
        sent += os.sendfile(c.fileno(), fd, sent, size - sent)
    os.close(fd)
    c.close()
PY
python3 "$work/bare.py" "$work/mount/big.bin" >"$work/bare.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/bare.port" ] && break; sleep 0.1; done
bare="http://127.0.0.1:$(head -n1 "$work/bare.port")/"

# The file is in the page cache for every reader. Three rounds, the readers in a new order each
# time; the figures are the rounds' medians.
cat "$work/mount/big.bin" >/dev/null
# The daemon's CPU time (user + system, in clock ticks) over its downloads: what serving costs it,
# whatever the client's pace.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$dpid/stat"; }
daemon_ticks=0
read_daemon() {
  local before; before=$(cpu_ticks)
  curl -fsS -o /dev/null "$api/sandboxes/$id/files/big.bin?mount_path=/workspace"
  daemon_ticks=$(( daemon_ticks + $(cpu_ticks) - before ))
}
read_bare() { curl -fsS -o /dev/null "$bare"; }
read_cat() { cat "$work/mount/big.bin" >/dev/null; }
declare -a t_daemon t_bare t_cat
readers=(daemon bare cat)
for round in 0 1 2; do
  for k in 0 1 2; do
    who=${readers[$(( (round + k) % 3 ))]}
    t0=$(now_ms)
    "read_$who"
    eval "t_$who+=($(( $(now_ms) - t0 )))"
  done
done
peak_rss=$(rss_kib VmHWM)
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
ratios() { local a=("${!1}") b=("${!2}") out=; for i in 0 1 2; do out+=$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {printf " %.2f", (y > 0 ? x / y : 0)}'); done; echo "$out"; }
d=$(median "${t_daemon[@]}"); c=$(median "${t_cat[@]}"); b=$(median "${t_bare[@]}")
r_daemon=$(ratios t_cat[@] t_daemon[@]); r_bare=$(ratios t_cat[@] t_bare[@])

echo "download: ${size_mib} MiB file, 3 rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
awk -v ms="$d" -v m="$size_mib" 'BEGIN {printf "  through the daemon: %d ms (%.0f MiB/s)\n", ms, m * 1000 / (ms > 0 ? ms : 1)}'
awk -v ms="$c" -v m="$size_mib" 'BEGIN {printf "  cat of the file:    %d ms (%.0f MiB/s)\n", ms, m * 1000 / (ms > 0 ? ms : 1)}'
awk -v ms="$b" -v m="$size_mib" 'BEGIN {printf "  bare sendfile loop: %d ms (%.0f MiB/s)\n", ms, m * 1000 / (ms > 0 ? ms : 1)}'
echo "  rate ratio (daemon / cat): $(median $r_daemon) (goal >= 0.8; rounds$r_daemon); bare sendfile loop / cat: $(median $r_bare) (rounds$r_bare)"
awk -v t="$daemon_ticks" -v hz="$(getconf CLK_TCK)" -v m="$size_mib" \
  'BEGIN {printf "  daemon CPU per GiB served: %.0f ms\n", t * 1000 / hz / 3 / (m / 1024)}'
awk -v a="$peak_rss" -v b="$base_rss" 'BEGIN {printf "  daemon peak RSS growth: %.1f MiB\n", (a - b) / 1024}'
