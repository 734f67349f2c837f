#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
export PATH="$here/tools/bin:$PATH"
# The daemon checks its own virtualization entitlement at start; sign the fresh build.
codesign --sign - --entitlements "$here/kel-ctrl/entitlements.xml" --force "$build/kel-ctrl/tovvmd"
# Without a cloud of your own (TOVU_CLOUD_URL), run against the loopback stand-in with a
# fresh data directory and a development API key.
if [ -z "${TOVU_CLOUD_URL:-}" ]; then
  data=${KEL_DATA_DIR:-$build/dev-data}
  mkdir -p -m 700 "$data"
  if [ ! -f "$data/.env" ]; then
    (umask 077 && echo "TOVU_API_KEY=dev-key" > "$data/.env")
  fi
  coproc DEVCLOUD { exec python3 "$here/tools/bin/dev-cloud" --log "$build/dev-cloud.log" --port 0 --api-key dev-key; }
  trap 'kill "$DEVCLOUD_PID" 2>/dev/null || true' EXIT
  read -r line <&"${DEVCLOUD[0]}"
  url=${line##* }
  echo "run.sh: cloud stand-in at $url (requests logged to $build/dev-cloud.log), data in $data"
  export TOVU_CLOUD_URL=$url TOVU_AUTH_SERVER_URL=$url KEL_DATA_DIR=$data
fi
"$build/kel-ctrl/tovvmd" "$@"
