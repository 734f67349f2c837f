#!/usr/bin/env bash
# Where a container sandbox's road spends its time: each tool call the daemon makes for
# create -> execute `true` -> delete (apple_container through `container`, docker through the
# store's `docker`), run one by one as the daemon runs them, median wall ms per step, beside
# podman's own run/exec/rm on the same store.
#
# Usage: bench/container_steps.sh [RUNS]     (default 5)
#   TOVVM_IMAGE   the image (default localhost/busybox, imported by scripts/setup-containers.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
runs=${1:-5}
image=${TOVVM_IMAGE:-localhost/busybox}
export PATH="$build/tools/bin:$here/tools/bin:$PATH"
eval "$(BUILD_DIR=$build "$here/scripts/setup-containers.sh")"
export BUILD_DIR=$build
gateway="grep -q 'host.tovvm.internal' /etc/hosts || echo '192.168.64.1 host.tovvm.internal' >> /etc/hosts"
step() {  # label, command...
  local label=$1 t0=${EPOCHREALTIME/./}
  shift
  "$@" >/dev/null 2>&1 || true
  echo "$label $(( ${EPOCHREALTIME/./} - t0 ))"
}
apple_podman() { (. "$build/containers/apple/env" && podman "$@"); }
for r in $(seq "$runs"); do
  n=bench-steps-$r-$$
  step "apple:list--all" container list --all
  step "apple:--version" container --version
  step "apple:list" container list
  step "apple:image-inspect" container image inspect "$image"
  step "apple:run" container run -d --name "$n" "$image" sleep infinity
  step "apple:exec-gateway" container exec "$n" sh -c "$gateway"
  step "apple:exec-true" container exec "$n" sh -c true
  step "apple:delete--force" container delete --force "$n"
  step "docker:ps-a" docker ps -a --format '{{.ID}} {{.Names}}'
  step "docker:--version" docker --version
  step "docker:image-inspect" docker image inspect "$image"
  step "docker:run" docker run -d --name "$n" "$image" sleep infinity
  step "docker:exec-true" docker exec "$n" sh -c true
  step "docker:rm-f" docker rm -f "$n"
  step "podman:run" apple_podman run -d --init --name "$n" "$image" sleep infinity
  step "podman:exec-true" apple_podman exec "$n" sh -c true
  step "podman:rm-f" apple_podman rm -f "$n"
done | awk '{ if (!($1 in v)) order[++n] = $1; v[$1] = v[$1] " " $2 }
  function med(s,  a, m, i, j, t) { m = split(s, a, " "); for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
  END { printf "container_steps: median wall ms per tool call, %d runs\n", '"$runs"'
    for (i = 1; i <= n; i++) { k = order[i]; ms = med(v[k]) / 1000; split(k, p, ":"); sum[p[1]] += ms; printf "  %-22s %8.1f\n", k, ms }
    printf "  sums: apple_container road %.1f, docker road %.1f, podman run/exec/rm %.1f\n", sum["apple"], sum["docker"], sum["podman"] }'
