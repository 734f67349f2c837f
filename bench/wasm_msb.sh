#!/usr/bin/env bash
# The WebAssembly and microsandbox back ends: the median wall time of one execute of `true` in a
# live sandbox over the HTTP API of a running daemon, beside the same engine command run directly
# (the shell module under the wasmtime / wasmer stand-in; for msb the server's own
# `sandbox.repl.run` of the Python statement `True`), and their ratio.
#
# Usage: bench/wasm_msb.sh [RUNS]     (default 10)
#   TOVVM_API      the daemon's API (default http://127.0.0.1:34099, as ./scripts/run.sh serves it)
#   TOVVM_BEARER   a bearer token, when the API is not in loopback-only mode
#   MSB_SERVER_URL, MSB_API_KEY   the daemon's microsandbox server, for the direct msb figure
#                  (default: what run.sh wrote to <build>/msb-server.env)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
runs=${1:-10}
api=${TOVVM_API:-http://127.0.0.1:34099}
auth=()
if [ -n "${TOVVM_BEARER:-}" ]; then auth=(-H "Authorization: Bearer $TOVVM_BEARER"); fi
if ! curl -fsS -o /dev/null "$api/health"; then
  echo "wasm_msb: no daemon answers at $api/health (start one with ./scripts/run.sh)" >&2
  exit 1
fi

now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ms() { printf '%s\n' "$@" | median | awk '{printf "%.1f", $1 / 1000}'; }
post() { curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d "$2" "$api$1"; }
create() {  # backend, sandbox type
  local created
  created=$(post /sandboxes "{\"name\":\"bench\",\"sandbox_type\":\"$2\",\"backend_type\":\"$1\"}")
  id=$(grep -o '"id":"[^"]*"' <<<"$created" | head -n1 | cut -d'"' -f4)
  if [ -z "$id" ]; then echo "wasm_msb: create answered: $created" >&2; exit 1; fi
}
# The median of RUNS executes of `$3` over the API, in a fresh sandbox of back end $1, type $2.
over_api() {
  local e=()
  create "$1" "$2"
  post "/sandboxes/$id/execute" "{\"command\":\"$3\"}" >/dev/null  # first command untimed
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    post "/sandboxes/$id/execute" "{\"command\":\"$3\"}" >/dev/null
    e+=($(( $(now_us) - t0 )))
  done
  curl -fsS "${auth[@]}" -X DELETE -o /dev/null "$api/sandboxes/$id"
  ms "${e[@]}"
}
# The median of RUNS runs of a command line.
direct() {
  local e=()
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    "$@" >/dev/null 2>&1 || true
    e+=($(( $(now_us) - t0 )))
  done
  ms "${e[@]}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

if [ -z "${MSB_SERVER_URL:-}" ] && [ -f "$build/msb-server.env" ]; then
  set -a
  . "$build/msb-server.env"
  set +a
fi
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
shell=$build/kel-ctrl/wasi-p2-shell.wasm
p2_direct() { printf 'true\nexit\n' | wasmtime run -Sinherit-network -Sallow-ip-name-lookup -Stcp -Sudp "$shell"; }

declare -A api_ms direct_ms
api_ms[wasip2]=$(over_api wasip2 shell true)
direct_ms[wasip2]=$(direct p2_direct)
api_ms[wasix]=$(over_api wasix shell true)
direct_ms[wasix]=$(direct wasmer run wasmer/bash --net -- -lc true)
backends=(wasip2 wasix)
if [ -n "${MSB_SERVER_URL:-}" ] && [ -n "${MSB_API_KEY:-}" ]; then
  # The daemon's sandbox name is its id; the direct runs use a sandbox of their own.
  rpc() { curl -fsS -H "Authorization: Bearer $MSB_API_KEY" -H 'Content-Type: application/json' -d "$1" "$MSB_SERVER_URL/api/v1/rpc"; }
  api_ms[msb]=$(over_api msb python True)
  rpc '{"jsonrpc":"2.0","method":"sandbox.start","params":{"sandbox":"bench-direct","namespace":"default","config":{"image":"microsandbox/python"}},"id":"1"}' >/dev/null
  direct_ms[msb]=$(direct rpc '{"jsonrpc":"2.0","method":"sandbox.repl.run","params":{"sandbox":"bench-direct","namespace":"default","language":"python","code":"True"},"id":"2"}')
  rpc '{"jsonrpc":"2.0","method":"sandbox.stop","params":{"sandbox":"bench-direct","namespace":"default"},"id":"3"}' >/dev/null
  backends+=(msb)
else
  echo "wasm_msb: MSB_SERVER_URL and MSB_API_KEY unset: msb left out" >&2
fi

echo "wasm_msb: $runs runs of execute true in a live sandbox (median), against the engine directly"
for b in "${backends[@]}"; do
  echo "  $b: API ${api_ms[$b]} ms, engine directly ${direct_ms[$b]} ms, ratio $(ratio "${api_ms[$b]}" "${direct_ms[$b]}")"
done
