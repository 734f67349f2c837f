#!/usr/bin/env bash
# Soak: an hour of mixed load (lifecycles with file transfers and forwards, commands) on the daemon
# that bench/chaos.sh sets up, with its resident memory and open descriptors sampled each minute;
# prints the series and whether both stayed within 10 % of their level after the warm-up.
#   bench/soak.sh [--soak MINUTES] [--period SECONDS] [--clients 4] [--backend B] ...
#   bench/soak.sh --soak 3 --period 10      a quick run
here=$(cd "$(dirname "$0")/.." && pwd)
exec "$here/bench/chaos.sh" --soak 60 --period 60 --clients 4 "$@"
