#!/usr/bin/env bash
# Requests per second of GET /health on the API's own server, against the same load on a
# minimal Beast server that only answers 200: wrk, 64 keep-alive connections, loopback only.
#   bench/api_health.sh                        Release build of its own in build-bench/
#   KEL_CTRL_BUILD=build bench/api_health.sh   reuse the library and flags of build/
# DURATION (10s), THREADS (4, for each server and for wrk) and ROUNDS (3) may be set.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
build_type=${BUILD_TYPE:-Release}
duration=${DURATION:-10s}
threads=${THREADS:-4}
connections=64

command -v wrk >/dev/null || { echo "api_health: wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }
if [[ -n "${KEL_CTRL_BUILD:-}" ]]; then
  # Reuse the library of a configured tree (for example the test build, -O1) instead of a Release
  # build of our own: both servers are compiled with that tree's flags.
  KEL_CTRL_BUILD=$(cd "$KEL_CTRL_BUILD" && pwd)
  build_type="flags of $KEL_CTRL_BUILD"
  mkdir -p "$build"
  read -r -a flags < <(python3 - "$KEL_CTRL_BUILD" <<'PY'
import json, shlex, sys
cmds = json.load(open(sys.argv[1] + "/compile_commands.json"))
args = shlex.split(next(c for c in cmds if c["file"].endswith("/src/api/server.cpp"))["command"])[1:]
out, skip = [], False
for a in args:
    if skip: skip = False; continue
    if a in ("-o", "-c", "-include"): skip = True; continue
    if a == "-Winvalid-pch": continue
    out.append(a)
print(" ".join(out))
PY
)
  read -r -a libs < <(grep -A8 '^build kel-ctrl/tovvmd:' "$KEL_CTRL_BUILD/build.ninja" | sed -n 's/^ *LINK_LIBRARIES = //p')
  (cd "$KEL_CTRL_BUILD" && c++ "${flags[@]}" -o "$build/api_health_server" "$here/bench/api_health_server.cpp" "${libs[@]}" -lpthread)
  opt=$(printf '%s\n' "${flags[@]}" | grep -E '^-O|^-g|^-std' | tr '\n' ' ')
  # shellcheck disable=SC2086
  c++ $opt -o "$build/beast_minimal_server" "$here/bench/beast_minimal_server.cpp" -lpthread
else
  cmake -S "$here/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
  cmake --build "$build" -j"${JOBS:-3}" --target api_health_server beast_minimal_server
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Runs one server, waits until it answers, loads it with wrk and prints its requests/s.
measure() {
  local port; port=$(free_port)
  "$@" "$port" "$threads" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$port/health" && break
    sleep 0.1
  done
  local rps
  rps=$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$port/health" | awk '/Requests\/sec/ {print $2}')
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$rps"
}

# Rounds alternate which server goes first (API, minimal, minimal, API, ...), so a change of the
# machine's load during the run does not favour one side; the ratio is of the medians.
rounds=${ROUNDS:-3}
api_runs=() beast_runs=()
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    api_runs+=("$(measure "$build/api_health_server")")
    beast_runs+=("$(measure "$build/beast_minimal_server")")
  else
    beast_runs+=("$(measure "$build/beast_minimal_server")")
    api_runs+=("$(measure "$build/api_health_server")")
  fi
  echo "  round $((r + 1)): API ${api_runs[-1]}, minimal ${beast_runs[-1]} requests/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
api=$(median "${api_runs[@]}")
beast=$(median "${beast_runs[@]}")
echo "GET /health, $connections keep-alive connections, $threads server threads, $duration x $rounds rounds, $build_type build (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  tovvm API server:     $api requests/s (median)"
echo "  minimal Beast server: $beast requests/s (median)"
awk -v a="$api" -v b="$beast" 'BEGIN { printf "  ratio API/minimal:   %.2f (goal >= 0.9)\n", a / b }'
