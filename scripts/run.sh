#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
export PATH="$here/tools/bin:$PATH"
# The daemon checks its own virtualization entitlement at start; sign the fresh build.
codesign --sign - --entitlements "$here/kel-ctrl/entitlements.xml" --force "$build/kel-ctrl/tovvmd"
exec "$build/kel-ctrl/tovvmd" "$@"
