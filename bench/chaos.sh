#!/usr/bin/env bash
# Crash consistency under SIGKILL (see chaos.py): a scratch data directory, the cloud stand-in
# and the daemon of build/ on a loopback port, with one back end (sandbox_exec unless named).
#   bench/chaos.sh [--kills 200] [--clients 16] [--seed N]
#   bench/chaos.sh --backend docker|apple_container [--image localhost/busybox] ...
#   bench/chaos.sh --backend apple_virt --kills 6 --clients 2 --max-sandboxes 3 ...   (image ssh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
backend=sandbox_exec
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = --backend ] && backend=${args[$((i + 1))]:-}
  case ${args[$i]} in --backend=*) backend=${args[$i]#--backend=} ;; esac
done
image_default=()
work=$(mktemp -d "${TMPDIR:-/tmp}/chaos-XXXXXX")
cleanup() { [ -n "${cloud:-}" ] && kill "$cloud" 2>/dev/null; if [ -n "${CHAOS_KEEP:-}" ]; then echo "chaos: kept $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
# A copy of the daemon: a rebuild during the run does not swap the program between restarts.
cp "$build/kel-ctrl/tovvmd" "$work/tovvmd"
codesign --sign - --entitlements "$here/kel-ctrl/entitlements.xml" --force "$work/tovvmd"
mkdir -m 700 "$work/data"
(umask 077 && echo "TOVU_API_KEY=dev-key" > "$work/data/.env")
coproc CLOUD { exec python3 "$here/tools/bin/dev-cloud" --log "$work/dev-cloud.log" --port 0 --api-key dev-key; }
cloud=$CLOUD_PID
read -r line <&"${CLOUD[0]}"
url=${line##* }
export TOVU_CLOUD_URL=$url TOVU_AUTH_SERVER_URL=$url TOV_PROXY_RELAYS=$url TOV_PROXY_BIND=127.0.0.1:0
case $backend in
  docker | apple_container)
    # The container engines of the build folder (podman); the run judges the store the back end uses.
    eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
    export CHAOS_STORE=$build/containers/$([ "$backend" = docker ] && echo docker || echo apple)
    # The container tool's stand-in takes several podman calls per create: longer between kills.
    if [ "$backend" = docker ]; then image_default=(--image localhost/busybox --interval 2 10 --timeout 120)
    else image_default=(--image localhost/busybox --interval 15 40 --timeout 300); fi ;;
  apple_virt)
    # A private HOME (the daemon's SSH key) and the ssh guest image in the image cache.
    images=$("$here/tools/build-guest-images")
    export HOME=$work/home
    mkdir -p "$HOME" "$work/data/images/apple_virt"
    # The signature's record lives under HOME.
    codesign --sign - --entitlements "$here/kel-ctrl/entitlements.xml" --force "$work/tovvmd"
    cp -r "$images/ssh" "$work/data/images/apple_virt/ssh"
    image_default=(--image ssh --timeout 600 --interval 20 60) ;;
esac
# The forwards of the soak are reached by subdomain.
export API_HOSTNAME=localhost
export KEL_DATA_DIR=$work/data KEL_BACKENDS=$backend USAGE_NATS_URL=
export CHAOS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export CHAOS_DAEMON=$work/tovvmd CHAOS_LOG=$work/daemon.log
python3 "$here/bench/chaos.py" "${image_default[@]}" "$@" || { status=$?; tail -n 40 "$work/daemon.log" >&2; exit $status; }
