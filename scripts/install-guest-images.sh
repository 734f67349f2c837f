#!/usr/bin/env bash
# Builds the Apple VM guest images (tools/build-guest-images, cached after the first build) and
# installs them into the daemon's image cache, $KEL_DATA_DIR/images/apple_virt (else
# ~/.tovu/images/apple_virt): `ssh` (sshd, DHCP, shares), `console` (a shell on the serial
# console only) and `default`, the ssh image under the name a sandbox without `image` gets.
# Records the built folder in BUILD_DIR (default build/) so that run.sh installs them into its
# fresh data directory too.
#   scripts/install-guest-images.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$here/build}")
images=$("$here/tools/build-guest-images")
data=${KEL_DATA_DIR:-$HOME/.tovu}
cache=$data/images/apple_virt
mkdir -p "$cache"
chmod 700 "$data"
for pair in ssh:ssh console:console ssh:default; do
  from=${pair%%:*} name=${pair##*:}
  # Into a fresh folder first: a daemon never sees half an image.
  tmp=$(mktemp -d "$cache/.install-XXXXXX")
  cp -r --reflink=auto "$images/$from/." "$tmp/"
  rm -rf "$cache/$name"
  mv "$tmp" "$cache/$name"
  echo "install-guest-images: $name -> $cache/$name"
done
mkdir -p "$build"
echo "$images" > "$build/guest-images"
