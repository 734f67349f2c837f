#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
build=$(realpath -m "${BUILD_DIR:-$here/build}")
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
# The container back ends (Apple's tool stand-in and Docker) on the podman set-up of the build folder.
eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
export BUILD_DIR=$build
# The daemon checks its own virtualization entitlement at start; sign the fresh build.
codesign --sign - --entitlements "$here/kel-ctrl/entitlements.xml" --force "$build/kel-ctrl/tovvmd"

port=34099
prev=
for a in "$@"; do
  case $a in --api-port=*) port=${a#--api-port=} ;; esac
  if [ "$prev" = --api-port ]; then port=$a; fi
  prev=$a
done

# Without a cloud of your own (TOVU_CLOUD_URL), run against the loopback stand-in with a
# fresh data directory and a development API key.
if [ -z "${TOVU_CLOUD_URL:-}" ]; then
  if [ -n "${KEL_DATA_DIR:-}" ]; then
    data=$KEL_DATA_DIR
  else
    data=$build/dev-data
    rm -rf "$data"
  fi
  mkdir -p "$data"
  chmod 700 "$data"
  if [ ! -f "$data/.env" ]; then
    (umask 077 && echo "TOVU_API_KEY=dev-key" > "$data/.env")
  fi
  # Guest images built by scripts/install-guest-images.sh serve Apple VM sandboxes here too.
  if [ -f "$build/guest-images" ] && [ ! -d "$data/images/apple_virt/ssh" ]; then
    KEL_DATA_DIR=$data BUILD_DIR=$build "$here/scripts/install-guest-images.sh" >/dev/null
  fi
  coproc DEVCLOUD { exec python3 "$here/tools/bin/dev-cloud" --log "$build/dev-cloud.log" --port 0 --api-key dev-key; }
  trap 'kill "$DEVCLOUD_PID" 2>/dev/null || true' EXIT
  read -r line <&"${DEVCLOUD[0]}"
  url=${line##* }
  echo "run.sh: cloud stand-in at $url (requests logged to $build/dev-cloud.log), data in $data"
  export TOVU_CLOUD_URL=$url TOVU_AUTH_SERVER_URL=$url KEL_DATA_DIR=$data
  # The tunnel's endpoint uses the stand-in as its home relay and binds loopback only.
  export TOV_PROXY_RELAYS=${TOV_PROXY_RELAYS-$url} TOV_PROXY_BIND=${TOV_PROXY_BIND:-127.0.0.1:0}
fi

# The microsandbox back end's server: the stand-in on podman, on a loopback port, with a key of
# this run unless MSB_SERVER_URL names a server of your own.
if [ -z "${MSB_SERVER_URL:-}" ]; then
  export MSB_API_KEY=${MSB_API_KEY:-$(openssl rand -hex 16)}
  "$here/tools/bin/msb-server" --port 0 >"$build/msb-server.log" 2>&1 &
  msb=$!
  trap 'kill "$msb" "${DEVCLOUD_PID:-}" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q listening "$build/msb-server.log" && break; sleep 0.1; done
  line=$(head -n 1 "$build/msb-server.log")
  export MSB_SERVER_URL=http://${line##* }
  # For clients of this run's server (bench/wasm_msb.sh): private, like any key.
  (umask 077 && printf 'MSB_SERVER_URL=%s\nMSB_API_KEY=%s\n' "$MSB_SERVER_URL" "$MSB_API_KEY" >"$build/msb-server.env")
  echo "run.sh: microsandbox server stand-in at $MSB_SERVER_URL (its URL and key in $build/msb-server.env)"
fi

"$build/kel-ctrl/tovvmd" "$@" &
daemon=$!
# Ctrl-C reaches the daemon itself too; a TERM to this script is passed on.
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM

api=http://127.0.0.1:$port
for _ in $(seq 300); do
  curl -fsS -o /dev/null "$api/health" 2>/dev/null && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if curl -fsS -o /dev/null "$api/health" 2>/dev/null; then
  # Without JWT_SECRET and an internal key the API serves loopback clients with no bearer.
  auth=
  if [ -n "${CLOUD_INTERNAL_API_KEY:-}" ]; then
    auth=' -H "Authorization: Bearer $CLOUD_INTERNAL_API_KEY"'
  elif [ -n "${INTERNAL_API_KEY:-}" ]; then
    auth=' -H "Authorization: Bearer $INTERNAL_API_KEY"'
  elif [ -n "${JWT_SECRET+set}" ]; then
    auth=' -H "Authorization: Bearer <an HS256 JWT signed with JWT_SECRET>"'
  fi
  cat <<HOWTO

run.sh: tovvmd serves $api (Ctrl-C stops it). Create a sandbox and run a command in it:
  curl -sS$auth -H 'Content-Type: application/json' -d '{"name":"demo","sandbox_type":"shell","backend_type":"sandboxexec"}' $api/sandboxes
  curl -sS$auth -H 'Content-Type: application/json' -d '{"command":"echo hello"}' $api/sandboxes/<id>/execute
(<id> is the "id" of the first answer.) An Apple VM sandbox, once scripts/install-guest-images.sh has run:
  curl -sS$auth -H 'Content-Type: application/json' -d '{"name":"vm","sandbox_type":"shell","backend_type":"apple_virt","image":"ssh"}' $api/sandboxes

HOWTO
fi

while kill -0 "$daemon" 2>/dev/null; do wait "$daemon" || true; done
wait "$daemon"
