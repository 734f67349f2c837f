#!/usr/bin/env bash
# The container back ends end to end: for `apple_container` (the podman stand-in of Apple's tool)
# and `docker` (podman-docker), the median wall time of create -> execute `true` -> delete over the
# HTTP API of a running daemon, and of one execute in a live sandbox, beside podman's own
# run -> exec -> rm and exec on the same store and image; and `GET /sandboxes` with no sandbox
# beside one listing of the slowest tool (`container list`, `docker ps`). Each pair is taken in
# turn, run by run, so a change of the machine's load meets both sides alike.
#
# Usage: bench/containers.sh [RUNS]     (default 10)
#   TOVVM_API     the daemon's API (default http://127.0.0.1:34099; for a Release daemon
#                 BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh), with no sandbox
#                 of these back ends when it starts
#   TOVVM_BEARER  a bearer token, when the API is not in loopback-only mode
#   TOVVM_IMAGE   the image (default localhost/busybox, imported by scripts/setup-containers.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
runs=${1:-10}
api=${TOVVM_API:-http://127.0.0.1:34099}
image=${TOVVM_IMAGE:-localhost/busybox}
bench=containers
source "$here/bench/api_client.sh"
require_api "BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh"
# The tools as the daemon finds them (run.sh's PATH and stores).
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
export BUILD_DIR=$build

# create BACKEND
create() { create_sandbox "{\"name\":\"bench\",\"sandbox_type\":\"shell\",\"backend_type\":\"$1\",\"image\":\"$image\"}"; }
delete() { curl -fsS "${auth[@]}" -X DELETE -o /dev/null "$api/sandboxes/$1"; }
timed() { local t0=${EPOCHREALTIME/./}; "$@" >/dev/null; echo $(( ${EPOCHREALTIME/./} - t0 )); }
# podman on one store, as each tool's engine.
on_store() { (. "$build/containers/$1/env" && shift && podman "$@"); }

# The listing first, while there is no sandbox. curl's own start-up is not the daemon's: the
# answer's time on the wire (connect to last byte) is taken.
list_api=() list_container=() list_docker=()
for _ in $(seq "$runs"); do
  list_api+=($(curl -fsS "${auth[@]}" -o /dev/null -w '%{time_total}' "$api/sandboxes" | awk '{printf "%d", $1 * 1000000}'))
  list_container+=($(timed container list))
  list_docker+=($(timed docker ps --format '{{.ID}} {{.Names}}'))
done

declare -A road one direct_road direct_one
for backend in apple_container docker; do
  store=$([ $backend = docker ] && echo docker || echo apple)
  r=() e=() dr=() de=()
  for i in $(seq "$runs"); do
    t0=$(now_us)
    create $backend
    post "/sandboxes/$id/execute" '{"command":"true"}' >/dev/null
    delete "$id"
    r+=($(( $(now_us) - t0 )))
    t0=$(now_us)
    on_store $store run -d --init --name "bench-direct-$i" "$image" sleep infinity >/dev/null
    on_store $store exec "bench-direct-$i" sh -c true
    on_store $store rm -f "bench-direct-$i" >/dev/null
    dr+=($(( $(now_us) - t0 )))
  done
  create $backend
  on_store $store run -d --init --name bench-direct "$image" sleep infinity >/dev/null
  for _ in $(seq "$runs"); do
    e+=($(timed post "/sandboxes/$id/execute" '{"command":"true"}'))
    de+=($(timed on_store $store exec bench-direct sh -c true))
  done
  on_store $store rm -f bench-direct >/dev/null
  delete "$id"
  road[$backend]=$(ms "${r[@]}")
  one[$backend]=$(ms "${e[@]}")
  direct_road[$backend]=$(ms "${dr[@]}")
  direct_one[$backend]=$(ms "${de[@]}")
done

echo "containers: $runs runs, image $image"
for backend in apple_container docker; do
  echo "  $backend: create -> execute true -> delete median ${road[$backend]} ms (podman run/exec/rm ${direct_road[$backend]} ms);" \
    "execute median ${one[$backend]} ms (podman exec ${direct_one[$backend]} ms)"
  awk -v a="${road[$backend]}" -v b="${direct_road[$backend]}" -v c="${one[$backend]}" -v d="${direct_one[$backend]}" \
    'BEGIN {if (b > 0 && d > 0) printf "    ratios: road %.2fx (goal <= 1.2x), execute %.2fx (goal <= 1.1x)\n", a / b, c / d}'
done
la=$(ms "${list_api[@]}") lc=$(ms "${list_container[@]}") ld=$(ms "${list_docker[@]}")
echo "  GET /sandboxes with none: median $la ms (container list $lc ms, docker ps $ld ms)"
awk -v a="$la" -v c="$lc" -v d="$ld" \
  'BEGIN {s = c > d ? c : d; if (s > 0) printf "    ratio: %.2fx the slowest listing (goal <= 1.1x)\n", a / s}'
