#!/bin/sh
# The shared library exports exactly the entries its two headers declare, nothing more or less.
# Usage: exports_check.sh LIBRARY HEADER...
set -eu
lib=$1; shift
declared=$(cat "$@" | grep -o '\b\(avf\|vzlx\)_[a-z0-9_]*(' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported:"; echo "$declared" | grep -vxF "$exported" || true
  echo "exported but not declared:"; echo "$exported" | grep -vxF "$declared" || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) entries exported, as declared"
