#!/usr/bin/env bash
# Median time of start -> READY -> stopped for the test guest, through libvzlink and through the
# same QEMU argv started from this script (console FIFOs of its own, no QMP), in one run.
#   bench/vzlink_boot.sh            RUNS (5) may be set; the guest is built into the bench folder
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
runs=${RUNS:-5}
cmake -S "$here/bench" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j3 --target vzlink_boot >/dev/null
guest="$build/vzlink-guest"
"$here/tools/vzlink-guest/build.sh" "$guest"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Library and plain runs alternate, in the order lib, plain, plain, lib, ...: a change of load
# during the run weighs on both alike, and a steady rise or fall of it favours neither.
lib=()
script=()
mkfifo "$work/con0.in" "$work/con0.out"
plain=()
run_lib() {
  lib+=($("$build/vzlink_boot" "$guest" 1 "$work/argv"))
  [ ${#plain[@]} -gt 0 ] && return
  # The library's argv with its run-bound parts swapped: no -S, no QMP, our own console FIFOs.
  mapfile -d '' -t argv < "$work/argv"
  for a in "${argv[@]}"; do
    case "$a" in
      -S) ;;
      socket,id=qmp,fd=3) plain+=("null,id=qmp") ;;
      pipe,id=con0,path=*) plain+=("pipe,id=con0,path=$work/con0") ;;
      *) plain+=("$a") ;;
    esac
  done
}
run_plain() {
  exec 3<>"$work/con0.in" 4<>"$work/con0.out"
  local t0 pid line
  t0=$(date +%s%N)
  "${plain[@]}" >/dev/null 2>&1 &
  pid=$!
  while IFS= read -r line <&4; do [[ "$line" == *READY* ]] && break; done
  echo "poweroff -f" >&3
  wait "$pid" || true
  script+=($(( ($(date +%s%N) - t0) / 1000000 )))
  exec 3>&- 4>&-
}
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then run_lib; run_plain; else run_plain; run_lib; fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ml=$(median "${lib[@]}")
ms=$(median "${script[@]}")
echo "vzlink_boot: library median ${ml} ms, plain QEMU median ${ms} ms, ratio $(awk -v a="$ml" -v b="$ms" 'BEGIN{printf "%.2f", a/b}') (runs $runs)"
echo "  library: ${lib[*]}; plain: ${script[*]} (ms)"
