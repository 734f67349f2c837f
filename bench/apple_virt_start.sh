#!/usr/bin/env bash
# Median time from create to the first answered `true`, for an Apple VM sandbox of the ssh guest
# image over the daemon's HTTP API (built-in NAT road), and for bare qemu-system-x86_64 started
# from this script with the same ESP, root disk, TCG and memory until `ssh -p P true` answers.
# Both are measured in this run.
#   bench/apple_virt_start.sh        RUNS (3) may be set; the daemon is the Release one of bench/daemon.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/daemon.sh"
build=$daemon_build
runs=${RUNS:-3}
port=${BENCH_API_PORT:-34177}
mem_mib=1024
[ -x "$build/kel-ctrl/tovvmd" ] || ninja -C "$build" -j3 tovvmd >/dev/null
work=$(mktemp -d)
daemon=""
qemu=""
cleanup() {
  [ -n "$qemu" ] && kill "$qemu" 2>/dev/null && wait "$qemu" 2>/dev/null || true
  # run.sh passes TERM on to the daemon (a background job ignores INT).
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_apple_virt_daemon

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

api_ms=()
plain_ms=()
key="$HOME/.tovu/keys/id_tovvm"
run_api() {
  local t0 id n=${#api_ms[@]}  # the run's number
  t0=$(now_ms)
  id=$(curl -fsS -H 'Content-Type: application/json' \
    -d "{\"name\":\"bench-$n\",\"sandbox_type\":\"shell\",\"backend_type\":\"apple_virt\",\"image\":\"ssh\",\"cpus\":1,\"memory\":\"${mem_mib}m\"}" \
    "$api/sandboxes" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  curl -fsS -H 'Content-Type: application/json' -d '{"command":"true"}' "$api/sandboxes/$id/execute" >/dev/null
  api_ms+=($(( $(now_ms) - t0 )))
  # Keep the first sandbox's disks for the plain runs: the same ESP and a provisioned root disk.
  if [ "$n" -eq 0 ]; then
    curl -fsS -X POST "$api/sandboxes/$id/stop" >/dev/null || true
    cp "$KEL_DATA_DIR/sandboxes/$id/efi_vars.esp.dmg" "$work/esp.img"
    cp "$KEL_DATA_DIR/sandboxes/$id/rootfs.img" "$work/rootfs.base"
  fi
  curl -fsS -X DELETE "$api/sandboxes/$id" >/dev/null || true
}
run_plain() {
  local t0 fwd
  cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
  cp "$work/rootfs.base" "$work/rootfs.img"
  fwd=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  t0=$(now_ms)
  qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot -accel tcg -cpu max -smp 1 -m "$mem_mib" \
    -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
    -drive "if=pflash,format=raw,file=$work/vars.fd" \
    -drive "file=$work/esp.img,format=raw,if=virtio" -drive "file=$work/rootfs.img,format=raw,if=virtio" \
    -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$fwd-:22" -device virtio-net-pci,netdev=n0 \
    -device virtio-serial-pci -chardev null,id=c0 -device virtconsole,chardev=c0 >/dev/null 2>&1 &
  qemu=$!
  until ssh -p "$fwd" -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o ConnectTimeout=2 -o LogLevel=ERROR root@127.0.0.1 true 2>/dev/null; do
    sleep 0.2
  done
  plain_ms+=($(( $(now_ms) - t0 )))
  kill "$qemu"; wait "$qemu" 2>/dev/null || true
  qemu=""
}
# Daemon and plain runs take turns; the first daemon run makes the plain runs' disks.
take_turns run_api run_plain

ma=$(median_of "${api_ms[@]}")
mp=$(median_of "${plain_ms[@]}")
echo "apple_virt_start: create+first execute over HTTP median ${ma} ms, bare QEMU until ssh true median ${mp} ms, ratio $(awk -v a="$ma" -v b="$mp" 'BEGIN{printf "%.2f", a/b}') (runs $runs)"
echo "  daemon: ${api_ms[*]}; bare QEMU: ${plain_ms[*]} (ms)"
