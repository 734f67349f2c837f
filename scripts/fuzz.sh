#!/usr/bin/env bash
# Builds every fuzz target of fuzz/ with clang and libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer (a build tree of its own, build-fuzz/), then runs each for SECONDS
# (default 60) from the seeds in fuzz/corpus/<target>/. Exits non-zero on any finding; a
# finding's input is kept in build-fuzz/findings/<target>/. Naming targets (as in fuzz/corpus/)
# builds and runs only those.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     FUZZ_BUILD_DIR and FUZZ_JOBS (nproc) may be set
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
"$here/scripts/install-deps.sh"
# clang 19 is the first whose concepts level lets libstdc++ 12 offer <expected>.
missing=()
for p in clang-19 libfuzzer-19-dev libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
export CCACHE_DISABLE=1
CC=clang-19 CXX=clang++-19 cmake -S "$here/fuzz" -B "$build" -G Ninja >/dev/null
targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    [ -f "$here/fuzz/${name}_fuzz.cpp" ] || { echo "fuzz.sh: no target $name" >&2; exit 2; }
    targets+=("${name}_fuzz")
  done
else
  for src in "$here"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
total=0
printf '%-22s %12s %8s %s\n' target executions seconds result
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  [ -d "$here/fuzz/corpus/$name" ] && cp -n "$here/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  log="$build/$name.log"
  start=$(date +%s)
  if "$build/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    result=clean
  else
    result="FINDING (see $log, input in $findings)"
    status=1
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n1)
  runs=${runs:-0}
  total=$((total + runs))
  printf '%-22s %12s %8s %s\n' "$name" "$runs" "$(( $(date +%s) - start ))" "$result"
done
echo "fuzz.sh: $total executions in all"
exit $status
