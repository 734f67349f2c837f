#!/usr/bin/env bash
# The main road, end to end: median wall time of create -> execute `true` -> delete of a
# sandbox_exec sandbox over the HTTP API of a running daemon, beside the median time of the
# same confined command run directly through the sandbox-exec stand-in and through bare
# bwrap, interleaved in one run.
#
# Usage: bench/main_road.sh [RUNS]      (default 20)
#   TOVVM_API           the daemon's API (default http://127.0.0.1:34099; for a Release daemon
#                       BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh)
#   TOVVM_BEARER        a bearer token, when the API is not in loopback-only mode
#   TOVVM_SANDBOX_EXEC  the stand-in (default: the one of build-bench/, else of build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
standin=${TOVVM_SANDBOX_EXEC:-}
for c in "$here/build-bench/tovvm/tools/bin/sandbox-exec" "$here/build/tools/bin/sandbox-exec"; do
  if [ -z "$standin" ] && [ -x "$c" ]; then standin=$c; fi
done
if [ -z "$standin" ]; then echo "main_road: no sandbox-exec built (cmake --build build)" >&2; exit 1; fi
runs=${1:-20}
api=${TOVVM_API:-http://127.0.0.1:34099}
bench=main_road
source "$here/bench/api_client.sh"
require_api "BUILD_TYPE=Release BUILD_DIR=build-release ./scripts/run.sh"

# curl's own start-up (15-20 ms on some machines) is not the daemon's: each request also reports
# its time on the wire (%{time_total}: connect to last byte of the answer), summed per lifecycle.
wire_us() { awk '{printf "%d", $1 * 1000000}'; }

# The same confinement without the daemon: a profile like the back end's, own home and tmp.
work=$(mktemp -d "${TMPDIR:-/tmp}/main-road-XXXXXX")  # no dots: the profile matches it literally
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
cat >"$work/profile.sb" <<PROFILE
(version 1)
(deny default)
(allow file-read*)
(allow process*)
(allow network*)
(allow file-read* (regex #"^$work/home"))
(allow file-write* (regex #"^$work/home"))
(allow file-read* (regex #"^$work/tmp"))
(allow file-write* (regex #"^$work/tmp"))
PROFILE
# bwrap as the stand-in runs it for that profile.
bare=(bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid --unshare-ipc --unshare-uts --die-with-parent
  --new-session --cap-drop ALL --bind "$work/home" "$work/home" --bind "$work/tmp" "$work/tmp" --chdir / --)
road=() wire=() direct=() bwrap_runs=()
for _ in $(seq "$runs"); do
  t0=$(now_us)
  created=$(curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -w '\n%{time_total}' \
    -d '{"name":"bench","sandbox_type":"shell","backend_type":"sandboxexec"}' "$api/sandboxes")
  id=$(head -n1 <<<"$created" | grep -o '"id":"[^"]*"' | head -n1 | cut -d'"' -f4)
  if [ -z "$id" ]; then echo "main_road: create answered: $created" >&2; exit 1; fi
  w=$(tail -n1 <<<"$created" | wire_us)
  w=$(( w + $(curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -o /dev/null -w '%{time_total}' \
    -d '{"command":"true"}' "$api/sandboxes/$id/execute" | wire_us) ))
  w=$(( w + $(curl -fsS "${auth[@]}" -X DELETE -o /dev/null -w '%{time_total}' "$api/sandboxes/$id" | wire_us) ))
  road+=($(( $(now_us) - t0 )))
  wire+=("$w")

  t0=$(now_us)
  (cd / && env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" "$standin" -f "$work/profile.sb" sh -c true)
  direct+=($(( $(now_us) - t0 )))

  t0=$(now_us)
  (cd / && env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" "${bare[@]}" sh -c true)
  bwrap_runs+=($(( $(now_us) - t0 )))
done

road_ms=$(printf '%s\n' "${road[@]}" | median | awk '{printf "%.1f", $1 / 1000}')
wire_ms=$(printf '%s\n' "${wire[@]}" | median | awk '{printf "%.1f", $1 / 1000}')
direct_ms=$(printf '%s\n' "${direct[@]}" | median | awk '{printf "%.1f", $1 / 1000}')
bwrap_ms=$(printf '%s\n' "${bwrap_runs[@]}" | median | awk '{printf "%.1f", $1 / 1000}')
echo "main_road: $runs runs (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  create -> execute true -> delete over HTTP: median $wire_ms ms on the wire ($road_ms ms with three curl start-ups)"
echo "  sandbox-exec sh -c true directly:           median $direct_ms ms"
echo "  bare bwrap sh -c true:                      median $bwrap_ms ms"
awk -v a="$road_ms" -v w="$wire_ms" -v b="$direct_ms" -v c="$bwrap_ms" 'BEGIN {
  if (c > 0) printf "  ratio road / bare bwrap: %.1fx (goal <= 3; %.1fx with curl start-ups)\n  ratio stand-in / bare bwrap: %.2fx (goal <= 1.2)\n", w / c, a / c, b / c
  if (b > 0) printf "  ratio road / stand-in: %.1fx\n", w / b
}'
