# Sourced by the shell benches that time a running daemon's API: the bearer, the health check,
# POST and create, the clock and medians. Needs `api` and `bench` (the name its messages start
# with) set by the caller.
auth=()
if [ -n "${TOVVM_BEARER:-}" ]; then auth=(-H "Authorization: Bearer $TOVVM_BEARER"); fi

# require_api HOW: exits unless a daemon answers at $api/health; HOW says how to start one.
require_api() {
  if ! curl -fsS -o /dev/null "$api/health"; then
    echo "$bench: no daemon answers at $api/health (start one with $1)" >&2
    exit 1
  fi
}

# Bash's own clock: no `date` process in the figures.
now_us() { echo "${EPOCHREALTIME/./}"; }
# The median of the numbers on stdin (the mean of the middle two for an even count).
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The median of the arguments (microseconds) in milliseconds, one decimal.
ms() { printf '%s\n' "$@" | median | awk '{printf "%.1f", $1 / 1000}'; }
post() { curl -fsS "${auth[@]}" -H 'Content-Type: application/json' -d "$2" "$api$1"; }
# create_sandbox BODY: POST /sandboxes; sets `id` to the new sandbox's, or exits.
create_sandbox() {
  local created
  created=$(post /sandboxes "$1")
  id=$(grep -o '"id":"[^"]*"' <<<"$created" | head -n1 | cut -d'"' -f4)
  if [ -z "$id" ]; then echo "$bench: create answered: $created" >&2; exit 1; fi
}
