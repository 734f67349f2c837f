# Sourced by the S3 benches: a scratch folder `work`, `pids` killed on exit, and the loopback S3
# peer (s3rver behind its signature gate, key AKIDBENCH / bench-secret, bucket b) at `gate`.
# Needs `here`, `build` and `bench` (the name used in messages) set by the caller.
modules="$build/s3-peer/node_modules"
[ -d "$modules/s3rver" ] || { echo "$bench: $modules lacks s3rver (build the s3_peer_modules target)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/$bench-bench-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkfifo "$work/gate.in"
sleep infinity >"$work/gate.in" &
pids+=($!)
# Bodies of a few GiB are held whole by the peer.
NODE_PATH="$modules" node --max-old-space-size=8192 "$here/kel-ctrl/tests/support/s3_peer/gate.js" \
  "{\"buckets\":[\"b\"],\"access_key\":\"AKIDBENCH\",\"secret\":\"bench-secret\",\"directory\":\"$work/s3\"}" \
  <"$work/gate.in" >"$work/gate.out" &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$work/gate.out" 2>/dev/null && break; sleep 0.1; done
gate="http://127.0.0.1:$(awk '/READY/ {print $2}' "$work/gate.out")"
