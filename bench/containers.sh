#!/usr/bin/env bash
# The container back ends end to end: for `apple_container` (the podman stand-in of Apple's tool)
# and `docker` (podman-docker), the median wall time of create -> execute `true` -> delete over the
# HTTP API of a running daemon, and of one execute in a live sandbox, beside podman's own
# run -> exec -> rm and exec on the same store and image.
#
# Usage: bench/containers.sh [RUNS]     (default 10)
#   TOVVM_API     the daemon's API (default http://127.0.0.1:34099; for a Release daemon
#                 BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh)
#   TOVVM_BEARER  a bearer token, when the API is not in loopback-only mode
#   TOVVM_IMAGE   the image (default localhost/busybox, imported by scripts/setup-containers.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
runs=${1:-10}
api=${TOVVM_API:-http://127.0.0.1:34099}
image=${TOVVM_IMAGE:-localhost/busybox}
auth=()
if [ -n "${TOVVM_BEARER:-}" ]; then auth=(-H "Authorization: Bearer $TOVVM_BEARER"); fi
if ! curl -fsS -o /dev/null "$api/health"; then
  echo "containers: no daemon answers at $api/health (start one with BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh)" >&2
  exit 1
fi

now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ms() { printf '%s\n' "$@" | median | awk '{printf "%.1f", $1 / 1000}'; }
post() { curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d "$2" "$api$1"; }
create() {
  local created
  created=$(post /sandboxes "{\"name\":\"bench\",\"sandbox_type\":\"shell\",\"backend_type\":\"$1\",\"image\":\"$image\"}")
  id=$(grep -o '"id":"[^"]*"' <<<"$created" | head -n1 | cut -d'"' -f4)
  if [ -z "$id" ]; then echo "containers: create answered: $created" >&2; exit 1; fi
}

declare -A road one direct_road direct_one
for backend in apple_container docker; do
  store=$build/containers/$([ $backend = docker ] && echo docker || echo apple)
  r=() e=() dr=() de=()
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    create $backend
    post "/sandboxes/$id/execute" '{"command":"true"}' >/dev/null
    curl -fsS "${auth[@]}" -X DELETE -o /dev/null "$api/sandboxes/$id"
    r+=($(( $(now_us) - t0 )))
  done
  create $backend
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    post "/sandboxes/$id/execute" '{"command":"true"}' >/dev/null
    e+=($(( $(now_us) - t0 )))
  done
  curl -fsS "${auth[@]}" -X DELETE -o /dev/null "$api/sandboxes/$id"
  (
    . "$store/env"
    for i in $(seq "$runs"); do
      t0=$(now_us)
      podman run -d --init --name "bench-direct-$i" "$image" sleep infinity >/dev/null
      podman exec "bench-direct-$i" sh -c true
      podman rm -f "bench-direct-$i" >/dev/null
      echo "road $(( $(now_us) - t0 ))"
    done
    podman run -d --init --name bench-direct "$image" sleep infinity >/dev/null
    for _ in $(seq "$runs"); do
      t0=$(now_us)
      podman exec bench-direct sh -c true
      echo "one $(( $(now_us) - t0 ))"
    done
    podman rm -f bench-direct >/dev/null
  ) >"$build/bench-direct.txt"
  road[$backend]=$(ms "${r[@]}")
  one[$backend]=$(ms "${e[@]}")
  direct_road[$backend]=$(ms $(awk '$1 == "road" {print $2}' "$build/bench-direct.txt"))
  direct_one[$backend]=$(ms $(awk '$1 == "one" {print $2}' "$build/bench-direct.txt"))
done
rm -f "$build/bench-direct.txt"

echo "containers: $runs runs, image $image"
for backend in apple_container docker; do
  echo "  $backend: create -> execute true -> delete median ${road[$backend]} ms (podman run/exec/rm ${direct_road[$backend]} ms);" \
    "execute median ${one[$backend]} ms (podman exec ${direct_one[$backend]} ms)"
  awk -v a="${road[$backend]}" -v b="${direct_road[$backend]}" -v c="${one[$backend]}" -v d="${direct_one[$backend]}" \
    'BEGIN {if (b > 0 && d > 0) printf "    ratios: road %.1fx, execute %.1fx\n", a / b, c / d}'
done
