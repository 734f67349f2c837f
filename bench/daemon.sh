# Sourced by the benches that start the daemon through scripts/run.sh: they measure the Release
# daemon of `daemon_build` (BENCH_DAEMON_BUILD_DIR, default build-release/), which run.sh brings up
# to date. The tree is configured once without the test suites (the option stays in its cache),
# so keeping it current builds the programs only. Needs `here` set by the caller.
daemon_build=${BENCH_DAEMON_BUILD_DIR:-$here/build-release}
if [ ! -f "$daemon_build/CMakeCache.txt" ]; then
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$here" -B "$daemon_build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DTOVVM_TESTS=OFF >/dev/null
fi
# scripts/run.sh with the Release daemon; its arguments go to the daemon. Started with `&`, `$!` is
# run.sh itself (exec), which passes a TERM on to the daemon. The benches run no container, so the
# tree's container set-up skips the Debian image (debootstrap).
run_daemon() { TOVVM_SKIP_BOOKWORM=1 BUILD_TYPE=Release BUILD_DIR="$daemon_build" exec "$here/scripts/run.sh" "$@"; }
