#!/usr/bin/env bash
# The WebAssembly and microsandbox back ends: the median wall time of one execute of `true` in a
# live sandbox over the HTTP API of a running daemon, beside the engine command that execute
# runs, run directly (the shell module under the wasmtime / wasmer stand-in; for msb the server's
# own `sandbox.repl.run` of the Python statement `True` in the same sandbox), the two taken in
# turn so that both meet the same machine load; and their ratio.
#
# Usage: bench/wasm_msb.sh [RUNS]     (default 10)
#   TOVVM_API      the daemon's API (default http://127.0.0.1:34099, as ./scripts/run.sh serves it)
#   TOVVM_BEARER   a bearer token, when the API is not in loopback-only mode
#   MSB_SERVER_URL, MSB_API_KEY   the daemon's microsandbox server, for the direct msb figure
#                  (default: what run.sh wrote to <build>/msb-server.env)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
runs=${1:-10}
api=${TOVVM_API:-http://127.0.0.1:34099}
bench=wasm_msb
source "$here/bench/api_client.sh"
require_api ./scripts/run.sh
# create BACKEND SANDBOX_TYPE
create() { create_sandbox "{\"name\":\"bench\",\"sandbox_type\":\"$2\",\"backend_type\":\"$1\"}"; }
# Execute of `$3` over the API in a fresh sandbox of back end $1 (type $2), and the direct
# command `$4 ...` (given the sandbox id as its last argument), taken in turn RUNS times so that
# both see the same machine load; sets api_ms[$1] and direct_ms[$1] to the medians.
paired() {
  local backend=$1 type=$2 command=$3 e=() d=()
  shift 3
  create "$backend" "$type"
  post "/sandboxes/$id/execute" "{\"command\":\"$command\"}" >/dev/null  # first runs untimed
  "$@" "$id" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    post "/sandboxes/$id/execute" "{\"command\":\"$command\"}" >/dev/null
    e+=($(( $(now_us) - t0 )))
    t0=$(now_us)
    "$@" "$id" >/dev/null 2>&1 || true
    d+=($(( $(now_us) - t0 )))
  done
  curl -fsS "${auth[@]}" -X DELETE -o /dev/null "$api/sandboxes/$id"
  api_ms[$backend]=$(ms "${e[@]}")
  direct_ms[$backend]=$(ms "${d[@]}")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

if [ -z "${MSB_SERVER_URL:-}" ] && [ -f "$build/msb-server.env" ]; then
  set -a
  . "$build/msb-server.env"
  set +a
fi
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
shell=$build/kel-ctrl/wasi-p2-shell.wasm
# The engine commands the back ends run for one execute (without the sandbox's mounts).
p2_direct() { printf 'true\nexit\n' | wasmtime run -Sinherit-network -Sallow-ip-name-lookup -Stcp -Sudp "$shell"; }
wasix_direct() { wasmer run wasmer/bash --net -- -lc true; }
# The server's own run of the same code in the daemon's sandbox (its name is the sandbox id).
msb_direct() {
  curl -fsS -H "Authorization: Bearer $MSB_API_KEY" -H 'Content-Type: application/json' "$MSB_SERVER_URL/api/v1/rpc" \
    -d "{\"jsonrpc\":\"2.0\",\"method\":\"sandbox.repl.run\",\"params\":{\"sandbox\":\"$1\",\"namespace\":\"default\",\"language\":\"python\",\"code\":\"True\"},\"id\":\"1\"}"
}

declare -A api_ms direct_ms
paired wasip2 shell true p2_direct
paired wasix shell true wasix_direct
backends=(wasip2 wasix)
if [ -n "${MSB_SERVER_URL:-}" ] && [ -n "${MSB_API_KEY:-}" ]; then
  paired msb python True msb_direct
  backends+=(msb)
else
  echo "wasm_msb: MSB_SERVER_URL and MSB_API_KEY unset: msb left out" >&2
fi

echo "wasm_msb: $runs runs of execute true in a live sandbox (median), against the engine directly"
for b in "${backends[@]}"; do
  echo "  $b: API ${api_ms[$b]} ms, engine directly ${direct_ms[$b]} ms, ratio $(ratio "${api_ms[$b]}" "${direct_ms[$b]}")"
done
