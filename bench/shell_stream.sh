#!/usr/bin/env bash
# Output throughput of an interactive shell: BYTES (256 MiB) printed by the guest shell and read
# through the shell stream (WebSocket, acknowledging client), against the same output over a
# plain `ssh -tt` to the same loopback sshd, in the same run. Prints both and their ratio.
#   bench/shell_stream.sh                 Release build of its own in build-bench/
# BYTES may be set. Needs root (the sshd runs as root on a loopback port), python3-websockets.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
bytes=${BYTES:-268435456}

/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "shell_stream: python3-websockets is missing" >&2; exit 1; }
[[ -x /usr/sbin/sshd ]] || { echo "shell_stream: openssh-server is missing" >&2; exit 1; }
if [[ ! -x "$build/shell_stream_bench" ]]; then
  cmake -S "$here/bench" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j3 --target shell_stream_bench
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin prohibit-password
CFG
mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
pids+=($!)
user=$(id -un)
ssh_opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i "$work/client_key" -p "$port")
for _ in $(seq 1 50); do ssh "${ssh_opts[@]}" -o BatchMode=yes "$user@127.0.0.1" true 2>/dev/null && break; sleep 0.2; done

mkdir -p "$work/data"
KEL_DATA_DIR="$work/data" KEL_BACKENDS=sandbox_exec "$build/shell_stream_bench" "$port" "$work/client_key" "$user" \
  >"$work/bench.port" 2>"$work/bench.log" &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/bench.port" ]] && break; sleep 0.1; done
ws_port=$(head -1 "$work/bench.port")

stream=$(/usr/bin/python3 "$here/kel-ctrl/tests/support/shell_stream_client.py" bench "ws://127.0.0.1:$ws_port" bench \
  "{\"bytes\": $bytes}")
stream_s=$(echo "$stream" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])')

# The same output over plain ssh -tt, timed from the shell's first word (the login is not counted,
# as it is not for the stream).
ssh_s=$(/usr/bin/python3 - "$bytes" "$user@127.0.0.1" "${ssh_opts[@]}" <<'PY'
import subprocess, sys, time
n, target, opts = sys.argv[1], sys.argv[2], sys.argv[3:]
p = subprocess.Popen(["ssh", *opts, "-tt", target, f"echo g''o; head -c {n} /dev/zero | tr '\\0' x; echo"],
                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
seen = b""
while b"go" not in seen:
    chunk = p.stdout.read1(4096)
    if not chunk:
        sys.exit("ssh -tt ended before its output")
    seen = (seen + chunk)[-64:]
start = time.monotonic()
while p.stdout.read1(1 << 20):
    pass
print(time.monotonic() - start)
p.wait()
PY
)

/usr/bin/python3 - "$bytes" "$stream_s" "$ssh_s" <<'PY'
import sys
n, stream, ssh = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
mib = n / 1048576
print(f"shell stream: {mib:.0f} MiB in {stream:.2f} s ({mib / stream:.1f} MiB/s)")
print(f"ssh -tt:      {mib:.0f} MiB in {ssh:.2f} s ({mib / ssh:.1f} MiB/s)")
print(f"ratio (stream throughput / ssh -tt throughput): {ssh / stream:.2f}")
PY
