#!/usr/bin/env bash
# The build and test scripts, run against stand-ins for cmake, ctest, apt-get and dpkg-query that
# only record how they were called.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick_scripts_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each stand-in writes every argument on a line of its own, then a line "--end--".
for tool in cmake ctest apt-get; do
  cat >"$work/bin/$tool" <<EOF
#!/bin/sh
{ for a in "\$@"; do printf '%s\n' "\$a"; done; echo --end--; } >>"$work/$tool.log"
EOF
  chmod +x "$work/bin/$tool"
done
# Every package counts as installed unless it is named in $work/missing.
cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
for a in "\$@"; do last=\$a; done
if grep -qx "\$last" "$work/missing" 2>/dev/null; then exit 1; fi
printf 'ii '
EOF
chmod +x "$work/bin/dpkg-query"
export PATH="$work/bin:$PATH"
# The fuzz stage needs real builds; its own run is CI's.
export TARNWICK_FUZZ_SECONDS=0

reset() { rm -f "$work"/*.log "$work/missing"; }

# A configure argument holding blanks stays one word; the targets follow "--".
reset
"$root/scripts/build" "$work/b" "-DCMAKE_CXX_FLAGS=-O1 -g" -DTARNWICK_TESTS=ON -- one two \
  >/dev/null
grep -qx -- "-DCMAKE_CXX_FLAGS=-O1 -g" "$work/cmake.log" || fail "a flag with blanks was split"
grep -qx -- "-DTARNWICK_TESTS=ON" "$work/cmake.log" || fail "a flag was lost"
[ "$(grep -c -- '^-O1$\|^-g$' "$work/cmake.log")" = 0 ] || fail "pieces of a flag reached cmake"
[ "$(sed -n '/^--target$/,/^--end--$/p' "$work/cmake.log" | tr '\n' ' ')" = \
  "--target one two --end-- " ] || fail "the targets were not passed"

# Without targets the whole tree is built.
reset
"$root/scripts/build" "$work/b" >/dev/null
! grep -qx -- "--target" "$work/cmake.log" || fail "a target appeared from nowhere"

# Everything installed: the installer is skipped, the three suites run.
reset
"$root/scripts/test" >/dev/null
[ ! -e "$work/apt-get.log" ] || fail "the installer ran with nothing missing"
[ "$(grep -c -- '^--end--$' "$work/ctest.log")" = 3 ] || fail "not every suite ran"
# The lock-discipline build: clang, its thread-safety analysis, warnings as errors.
sed -n '/^build-clang-threads$/,/^--end--$/p' "$work/cmake.log" >"$work/threads.log"
grep -qx -- "-DCMAKE_CXX_COMPILER=clang++" "$work/threads.log" || fail "no clang build"
grep -qx -- "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" "$work/threads.log" ||
  fail "the clang build does not make the thread-safety analysis an error"

# One package missing: the installer runs and installs the whole list.
reset
echo libzip-dev >"$work/missing"
"$root/scripts/test" >/dev/null
grep -qx install "$work/apt-get.log" || fail "the installer did not run for a missing package"
grep -qx libzip-dev "$work/apt-get.log" || fail "the missing package was not installed"

echo "scripts test passed"
