# Sourced by the benches that start the daemon through scripts/run.sh: they measure the Release
# daemon of `daemon_build` (BENCH_DAEMON_BUILD_DIR, default build-release/), which run.sh brings up
# to date. The tree is configured once without the test suites (the option stays in its cache),
# so keeping it current builds the programs only. Needs `here` set by the caller.
daemon_build=${BENCH_DAEMON_BUILD_DIR:-$here/build-release}
if [ ! -f "$daemon_build/CMakeCache.txt" ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$here" -B "$daemon_build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DTOVVM_TESTS=OFF >/dev/null
fi
# scripts/run.sh with the Release daemon (BENCH_BUILD_TYPE=Debug with BENCH_DAEMON_BUILD_DIR=build
# measures an already built Debug tree instead); its arguments go to the daemon. Started with `&`, `$!` is
# run.sh itself (exec), which passes a TERM on to the daemon. The benches run no container, so the
# tree's container set-up skips the Debian image (debootstrap).
run_daemon() { TOVVM_SKIP_BOOKWORM=1 BUILD_TYPE=${BENCH_BUILD_TYPE:-Release} BUILD_DIR="$daemon_build" exec "$here/scripts/run.sh" "$@"; }

# The Apple VM benches: a private HOME and data directory under `work` with the ssh guest image
# in its image cache, then the daemon on `port` (its pid in `daemon`, its API in `api`). The
# caller's EXIT trap ends the daemon (`kill -TERM "$daemon"`) and removes `work`.
start_apple_virt_daemon() {
  local images
  images=$("$here/tools/build-guest-images")
  export HOME="$work/home" KEL_DATA_DIR="$work/data" KEL_BACKENDS=apple_virt
  export PATH="$daemon_build/tools/bin:$here/tools/bin:$PATH"
  mkdir -p "$HOME" "$KEL_DATA_DIR/images/apple_virt"
  cp -r "$images/ssh" "$KEL_DATA_DIR/images/apple_virt/ssh"
  run_daemon --api-port "$port" "$@" > "$work/daemon.log" 2>&1 &
  daemon=$!
  api="http://127.0.0.1:$port"
  for _ in $(seq 1200); do curl -fsS "$api/health" >/dev/null 2>&1 && break; sleep 0.5; done
}

# The Apple VM benches' figures: the median of the arguments (the lower of the middle two for an
# even count, so whole numbers stay whole), and `take_turns A B`, which runs A and B `runs` times
# each as A, B, B, A, A, B, ...: a change of load during the run weighs on both alike.
median_of() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
take_turns() {
  local k
  for ((k = 0; k < 2 * runs; k++)); do
    case $((k % 4)) in
      0 | 3) "$1" ;;
      *) "$2" ;;
    esac
  done
}
