#!/usr/bin/env bash
# Median time of one execute of `true` in an Apple VM sandbox of the ssh guest image over the
# daemon's HTTP API (built-in NAT road), against the same `true` run directly with `ssh` over the
# sandbox's open control master. Both in this run, alternating; also prints the create time.
#   bench/apple_virt_execute.sh      RUNS (20) may be set; the daemon is the Release one of bench/daemon.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/daemon.sh"
runs=${RUNS:-20}
port=${BENCH_API_PORT:-34178}
work=$(mktemp -d)
daemon=""
cleanup() {
  # run.sh passes TERM on to the daemon (a background job ignores INT).
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_apple_virt_daemon --disable-network-agent

now_us() { echo $(( $(date +%s%N) / 1000 )); }

t0=$(now_us)
id=$(curl -fsS -H 'Content-Type: application/json' \
  -d '{"name":"bench","sandbox_type":"shell","backend_type":"apple_virt","image":"ssh","cpus":1,"memory":"1024m"}' \
  "$api/sandboxes" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
create_ms=$(( ($(now_us) - t0) / 1000 ))
owner="$KEL_DATA_DIR/sandboxes/$id/owner.json"
fwd=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ssh_port"])' "$owner")
sock="$KEL_DATA_DIR/sandboxes/$id/ssh-master/master.sock"
[ -S "$sock" ] || { echo "apple_virt_execute: no control master at $sock" >&2; exit 1; }

api_us=()
served_us=()
direct_us=()
run_api() {
  local t0 served
  t0=$(now_us)
  served=$(curl -fsS -o /dev/null -w '%{time_starttransfer}' -H 'Content-Type: application/json' \
    -d '{"command":"true"}' "$api/sandboxes/$id/execute")
  api_us+=($(( $(now_us) - t0 )))
  served_us+=($(awk -v s="$served" 'BEGIN{printf "%d", s * 1000000}'))
}
run_direct() {
  local t0
  t0=$(now_us)
  ssh -S "$sock" -o ControlMaster=no -o BatchMode=yes -p "$fwd" root@127.0.0.1 true
  direct_us+=($(( $(now_us) - t0 )))
}
run_api; run_direct  # warm-up, not counted
api_us=(); served_us=(); direct_us=()
take_turns run_api run_direct

ma=$(median_of "${api_us[@]}")
md=$(median_of "${direct_us[@]}")
echo "apple_virt_execute: execute true over HTTP median $((ma / 1000)).$(( (ma % 1000) / 100 )) ms, ssh over the open master median $((md / 1000)).$(( (md % 1000) / 100 )) ms, ratio $(awk -v a="$ma" -v b="$md" 'BEGIN{printf "%.2f", a/b}') (goal <= 1.2; runs $runs)"
# The request's own share (sent until the answer's first byte): without the client's start.
ms=$(median_of "${served_us[@]}")
echo "  of which the daemon's answer (request sent to first byte): median $((ms / 1000)).$(( (ms % 1000) / 100 )) ms"
echo "  create (boot to first command): ${create_ms} ms; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
