#!/usr/bin/env bash
# Installing an Apple VM image of about 512 MiB (gzip tar) from a loopback store: the daemon's
# streaming fetch + SHA-256 + tar + validation, against the same work done by hand with
# `curl -o`, `sha256sum` and `tar -xzf`. Prints both times and their ratio.
#   bench/apple_virt_image.sh        Release build of its own in build-bench/
# SIZE_MIB (512) may be set; WORK (a temporary folder) keeps the archive between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
size=${SIZE_MIB:-512}
work=${WORK:-$(mktemp -d)}
trap '[ -n "${server:-}" ] && kill "$server" 2>/dev/null || true' EXIT

cmake -S "$here/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j"${JOBS:-3}" --target apple_virt_image_bench

store="$work/store/images/bench/latest/macos-arm64"
if [ ! -f "$store/images.tar.gz" ]; then
  # Random data does not compress, so the archive is about as large as the payload.
  mkdir -p "$work/src/bench/payload" "$store"
  head -c "$((size << 20))" /dev/urandom > "$work/src/bench/payload/blob"
  echo KERNEL > "$work/src/bench/vmlinuz"
  truncate -s "$(((size + 96) << 20))" "$work/src/bench/rootfs.img"
  mke2fs -q -F -t ext4 -d "$work/src/bench/payload" "$work/src/bench/rootfs.img"
  rm -rf "$work/src/bench/payload"
  tar -czf "$store/images.tar.gz" -C "$work/src" bench
  sha256sum "$store/images.tar.gz" | cut -d' ' -f1 > "$store/sha256.txt"
  echo 1 > "$store/version.txt"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/store" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

rm -rf "$work/data"
ours=$(KEL_DATA_DIR="$work/data" TOVU_APPLE_VIRT_IMAGE_BASE_URL="http://127.0.0.1:$port" \
  "$build/apple_virt_image_bench" bench 2>/dev/null | tail -1)

rm -rf "$work/manual" && mkdir -p "$work/manual"
start=$(date +%s.%N)
curl -s -o "$work/manual/images.tar.gz" "http://127.0.0.1:$port/images/bench/latest/macos-arm64/images.tar.gz"
sha256sum "$work/manual/images.tar.gz" >/dev/null
tar -xzf "$work/manual/images.tar.gz" -C "$work/manual"
end=$(date +%s.%N)
manual=$(echo "$end - $start" | bc -l)

printf 'apple_virt image install (%s MiB): daemon %.2f s, curl+sha256sum+tar %.2f s, ratio %.2f\n' \
  "$size" "$ours" "$manual" "$(echo "$ours / $manual" | bc -l)"
