#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (ctest; extra args go to ctest).
#   scripts/test.sh [--sanitize=address,undefined | --sanitize=thread] [ctest args]
# With --sanitize the suite is built in a tree of its own (build-asan/ or build-tsan/) under
# those sanitizers and runs its unit and peer tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sanitize=
if [[ "${1:-}" == --sanitize=* ]]; then
  sanitize=${1#--sanitize=}
  shift
fi
cmake_args=()
labels=()
if [ -n "$sanitize" ]; then
  case $sanitize in
    thread) tree=build-tsan ;;
    *) tree=build-asan ;;
  esac
  export BUILD_DIR=${BUILD_DIR:-$here/$tree}
  flags="-fsanitize=$sanitize -fno-omit-frame-pointer"
  cmake_args=("-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitize"
              "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=$sanitize")
  labels=(-L "unit|peer")
  # Findings fail the test that met them; leaks of a test program's own fixtures are not ours to judge.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp}
fi
start=$(date +%s)
"$here/scripts/install-deps.sh"
installed=$(date +%s)
"$here/scripts/build.sh" "${cmake_args[@]}"
built=$(date +%s)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
# The container suites run on the podman set-up of the build folder (its images count as install).
eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
prepared=$(date +%s)
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "${labels[@]}" "$@") || status=$?
echo "test.sh: install $((installed - start + prepared - built)) s, build $((built - installed)) s," \
  "tests $(( $(date +%s) - prepared )) s, in all $(( $(date +%s) - start )) s"
exit $status
