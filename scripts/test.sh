#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite (ctest; extra args go to ctest).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
"$here/scripts/build.sh"
built=$(date +%s)
build=${BUILD_DIR:-$here/build}
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
# The container suites run on the podman set-up of the build folder.
eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@") || status=$?
echo "test.sh: build $((built - start)) s, tests $(( $(date +%s) - built )) s"
exit $status
