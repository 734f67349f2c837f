#!/usr/bin/env bash
# Crash consistency under SIGKILL (see chaos.py): a scratch data directory, the cloud stand-in
# and the daemon of build/ on a loopback port, only the sandbox_exec back end.
#   bench/chaos.sh [--kills 200] [--clients 16] [--seed N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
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
export KEL_DATA_DIR=$work/data KEL_BACKENDS=sandbox_exec USAGE_NATS_URL=
export CHAOS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export CHAOS_DAEMON=$work/tovvmd CHAOS_LOG=$work/daemon.log
python3 "$here/bench/chaos.py" "$@" || { status=$?; tail -n 40 "$work/daemon.log" >&2; exit $status; }
