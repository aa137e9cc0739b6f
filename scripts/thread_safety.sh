#!/usr/bin/env bash
# Builds the whole tree with clang and -Wthread-safety -Werror, so that every
# field marked GUARDED_BY is touched only with its lock held. Exits non-zero
# when the build (and so the check) fails.
#
#   scripts/thread_safety.sh
#
# Environment: TSA_BUILD (default build-tsa) is the build directory; JOBS the
# parallel builds (default: nproc).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TSA_BUILD:-build-tsa}"
[[ "$build" = /* ]] || build="$root/$build"
jobs="${JOBS:-$(nproc)}"

echo "== clang build with -Wthread-safety -Werror in $build"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFERLUX_TESTS=ON -DFERLUX_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" \
  > "$build/tsa-configure.log" 2>&1 || { cat "$build/tsa-configure.log"; exit 1; }
if ! cmake --build "$build" -j "$jobs" > "$build/tsa-build.log" 2>&1; then
  grep -E "error|warning" "$build/tsa-build.log" | head -60
  exit 1
fi
echo "== thread-safety analysis: clean"
