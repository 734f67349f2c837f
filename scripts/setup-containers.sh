#!/usr/bin/env bash
# Prepares the two container engines of the build folder, both podman: the `docker` store
# (podman-docker) and the store of tools/bin/container, kept apart as the two tools are. Writes
# their configurations before the first podman call on each, builds the local test images once
# and imports them into both stores, and starts the container tool's service. Idempotent.
# Prints the environment lines (`export ...`) that select the `docker` store.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
root=$build/containers
mkdir -p "$root"

# The packages are listed with the others; install them when this runs alone.
for p in podman podman-docker runc catatonit slirp4netns busybox-static debootstrap docker-registry; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
    "$here/scripts/install-deps.sh" >&2
    break
  }
done
# podman-docker prints a notice on every call otherwise (in every stderr the daemon reads).
[ -e /etc/containers/nodocker ] || { mkdir -p /etc/containers && touch /etc/containers/nodocker; }

# Limits above the launcher's hard ones make every run fail (no CAP_SYS_RESOURCE here).
nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
[ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ] && nproc=32768
[ "$nofile" = unlimited ] && nofile=1048576

write_if_changed() {  # path, content
  if [ ! -f "$1" ] || [ "$(cat "$1")" != "$2" ]; then printf '%s\n' "$2" >"$1.tmp" && mv "$1.tmp" "$1"; fi
}

configure_store() {  # folder
  local d=$1
  mkdir -p "$d/storage" "$d/run"
  write_if_changed "$d/containers.conf" "[containers]
default_ulimits = [\"nofile=$nofile:$nofile\", \"nproc=$nproc:$nproc\"]
netns = \"slirp4netns\"

[engine]
runtime = \"runc\"
cgroup_manager = \"cgroupfs\"
events_logger = \"file\"
events_logfile_path = \"$d/events.log\"
pull_policy = \"never\"
network_cmd_options = [\"allow_host_loopback=false\"]"
  write_if_changed "$d/storage.conf" "[storage]
driver = \"overlay\"
graphroot = \"$d/storage\"
runroot = \"$d/run\""
  # No search registries and no short-name aliases: a short name never reaches out.
  write_if_changed "$d/registries.conf" "unqualified-search-registries = []
short-name-mode = \"disabled\""
  write_if_changed "$d/env" "export CONTAINERS_CONF=$d/containers.conf
export CONTAINERS_STORAGE_CONF=$d/storage.conf
export CONTAINERS_REGISTRIES_CONF=$d/registries.conf"
}

configure_store "$root/docker"
configure_store "$root/apple"

# The `docker` of the store: the build's front of podman (tools/container/podman_front.cpp, which
# asks the store's API service what it can), else podman-docker itself; either way with an init
# process in every container it runs (containers.conf's `init` key does not take effect on podman
# 4.3, and a `sleep infinity` without one needs the full stop grace period).
# The front is linked in place when it is built: a shell in front of it cost every call a
# millisecond, as much as the front's own work.
mkdir -p "$root/bin"
if [ -x "$build/tools/container/docker" ]; then
  [ "$(readlink "$root/bin/docker" 2>/dev/null)" = "$build/tools/container/docker" ] ||
    ln -sfn "$build/tools/container/docker" "$root/bin/docker"
else
  [ ! -L "$root/bin/docker" ] || rm -f "$root/bin/docker"
  write_if_changed "$root/bin/docker" "#!/bin/sh
if [ \"\$1\" = run ]; then shift; exec /usr/bin/docker run --init \"\$@\"; fi
exec /usr/bin/docker \"\$@\""
  chmod 755 "$root/bin/docker"
fi

# Debian's Docker CLI for the tests that drive podman's Docker API with it. Its package docker.io
# conflicts with podman-docker (both own /usr/bin/docker), so apt fetches it and only the CLI is
# unpacked here, beside the stores.
docker_cli=$root/docker-cli/docker
if [ ! -x "$docker_cli" ]; then
  tmp=$(mktemp -d "$root/docker-cli.XXXXXX")
  (cd "$tmp" && apt-get download -qq docker.io 2>/dev/null) || {
    echo "setup-containers: apt could not fetch docker.io (its Docker CLI)" >&2
    exit 1
  }
  dpkg-deb --fsys-tarfile "$tmp"/docker.io_*.deb | tar -x -C "$tmp" ./usr/bin/docker
  mkdir -p "$root/docker-cli" && mv "$tmp/usr/bin/docker" "$docker_cli"
  rm -rf "$tmp"
fi

# Local images (there is no registry access): a static busybox, a Debian userland with bash,
# python3 and sudo, and that userland with node (below).
busybox_tar=$root/busybox-rootfs.tar
if [ ! -s "$busybox_tar" ]; then
  tmp=$(mktemp -d "$root/busybox.XXXXXX")
  mkdir -p "$tmp/bin" "$tmp/sbin" "$tmp/usr/bin" "$tmp/usr/sbin" "$tmp/tmp" "$tmp/etc" "$tmp/root"
  cp /bin/busybox "$tmp/bin/busybox"
  for a in $("$tmp/bin/busybox" --list); do [ -e "$tmp/bin/$a" ] || ln -s busybox "$tmp/bin/$a"; done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$tmp/etc/passwd"
  echo 'root:x:0:' >"$tmp/etc/group"
  touch "$tmp/etc/hosts"
  tar -C "$tmp" -cf "$busybox_tar.part" . && mv "$busybox_tar.part" "$busybox_tar"
  rm -rf "$tmp"
fi
# The Debian mirror apt uses here (one-line sources.list entries or deb822 .sources files): the
# first `deb` source of bookworm's main component.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == "bookworm") { for (c = i + 2; c <= NF; c++) if ($c == "main") { print $i; exit } } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Stanzas are separated by blank lines; a stanza may list several URIs and suites.
    awk 'function flush() { if (deb && suite && main && uri != "") print uri; deb = suite = main = 0; uri = "" }
         /^[ \t]*$/ { flush(); next }
         /^#/ { next }
         tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
         tolower($1) == "uris:" { uri = $2 }
         tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
         tolower($1) == "components:" { for (i = 2; i <= NF; i++) if ($i == "main") main = 1 }
         tolower($1) == "enabled:" && tolower($2) == "no" { deb = 0 }
         END { flush() }' "$f"
  done
}

bookworm_tar=$root/bookworm-rootfs.tar
if [ ! -s "$bookworm_tar" ] && [ -z "${TOVVM_SKIP_BOOKWORM:-}" ]; then
  mirror=$(apt_mirror | head -n 1)
  if [ -z "$mirror" ]; then
    echo "setup-containers: apt has no bookworm main source (/etc/apt/sources.list{,.d}) for debootstrap" >&2
    exit 1
  fi
  tmp=$(mktemp -d "$root/bookworm.XXXXXX")
  echo "setup-containers: building the bookworm image (debootstrap from $mirror, about a minute)" >&2
  debootstrap --variant=minbase --include=bash,python3,sudo bookworm "$tmp/rootfs" "$mirror" >"$root/debootstrap.log" 2>&1
  rm -rf "$tmp/rootfs/var/cache/apt/archives"/*.deb "$tmp/rootfs/var/lib/apt/lists"/*
  tar -C "$tmp/rootfs" -cf "$bookworm_tar.part" . && mv "$bookworm_tar.part" "$bookworm_tar"
  rm -rf "$tmp"
fi

import_into() {  # store folder, image, tar
  (
    . "$1/env"
    podman image exists "$2" || podman import -q - "$2" <"$3" >/dev/null
  )
}
for store in "$root/docker" "$root/apple"; do
  import_into "$store" localhost/busybox "$busybox_tar"
  [ -s "$bookworm_tar" ] && import_into "$store" localhost/bookworm "$bookworm_tar"
done

# The microsandbox stand-in's image (tools/bin/msb-server): the Debian userland with node added.
node_tar=$root/bookworm-node-rootfs.tar
if [ ! -s "$node_tar" ] && [ -s "$bookworm_tar" ]; then
  echo "setup-containers: building the bookworm-node image (apt-get install nodejs, about a minute)" >&2
  (
    . "$root/docker/env"
    ctx=$(mktemp -d "$root/bookworm-node.XXXXXX")
    printf '%s\n' 'FROM localhost/bookworm' \
      'RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs >/dev/null && rm -rf /var/lib/apt/lists/* /var/cache/apt/archives/*.deb' \
      >"$ctx/Dockerfile"
    podman build -q --pull=never -t localhost/bookworm-node-build "$ctx" >"$root/bookworm-node.log" 2>&1
    id=$(podman create localhost/bookworm-node-build true)
    podman export "$id" >"$node_tar.part" && mv "$node_tar.part" "$node_tar"
    podman rm -f "$id" >/dev/null
    podman rmi -f localhost/bookworm-node-build >/dev/null
    rm -rf "$ctx"
  )
fi
[ -s "$node_tar" ] && import_into "$root/docker" localhost/bookworm-node "$node_tar"

# The container tool's service, and the same podman API service for the docker store: both
# answer listings and execs without starting a podman process each time. The tool is the
# build's (tools/container); a configured build folder without it builds it first.
if [ ! -x "$build/tools/bin/container" ]; then
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" --target container >&2
  else
    echo "setup-containers: configure and build $build first (the container tool is built there)" >&2
    exit 1
  fi
fi
BUILD_DIR=$build "$here/tools/bin/container" system start >/dev/null
BUILD_DIR=$build TOVVM_CONTAINER_HOME=$root/docker "$here/tools/bin/container" system start >/dev/null
cat "$root/docker/env"
echo "export PATH=$root/bin:\$PATH"
