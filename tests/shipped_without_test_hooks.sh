#!/usr/bin/env bash
# The programs that ship (the tool, the service and the store command) and every library beside
# them hold none of the words that make a program fail or wait on purpose: those are only in the
# test builds (viewhost_test_service, lib/testing), which must hold them, or the search is blind.
# Usage: shipped_without_test_hooks.sh <build dir>
set -euo pipefail

build=$1
hooks='TARNWICK_SECURITY_FAIL|--fail|--delay-ms|--control|--exit-with-parent'
shipped=("$build/bin/tarnwick" "$build/bin/viewhost" "$build/bin/storrow-store" "$build"/lib/*.so)
tests=("$build/bin/viewhost_test_service" "$build/lib/testing/libwardel.so")

status=0
for file in "${shipped[@]}" "${tests[@]}"; do
  if [ ! -f "$file" ]; then
    echo "not built: $file"
    status=1
  fi
done
for file in "${shipped[@]}"; do
  [ -f "$file" ] || continue
  found=$(strings -a "$file" | grep -E -- "$hooks" | sort -u || true)
  if [ -n "$found" ]; then
    echo "$file holds a test hook:"
    echo "$found" | sed 's/^/  /'
    status=1
  fi
done
for file in "${tests[@]}"; do
  [ -f "$file" ] || continue
  # Not grep -q: it would leave strings on a closed pipe, which pipefail counts as a failure.
  if ! strings -a "$file" | grep -E -- "$hooks" >/dev/null; then
    echo "$file holds no test hook: the search finds nothing"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "${#shipped[@]} shipped files without test hooks"
exit "$status"
