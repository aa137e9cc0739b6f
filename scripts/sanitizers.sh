#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the concurrency tests under ThreadSanitizer, each in a build directory
# of its own. Exits non-zero when a build or a test fails.
#
#   scripts/sanitizers.sh
#
# Environment:
#   ASAN_BUILD  build directory of the ASan+UBSan build (default build-asan)
#   TSAN_BUILD  build directory of the TSan build (default build-tsan)
#   TSAN_TESTS  ctest -R pattern of the tests run under TSan; by default
#               every test: the end-to-end tests start the TSan-built service,
#               so its capture, server and control threads are checked too
#   JOBS        parallel builds and tests (default: nproc)
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
asan_build="${ASAN_BUILD:-build-asan}"
tsan_build="${TSAN_BUILD:-build-tsan}"
tsan_tests="${TSAN_TESTS:-.}"
[[ "$asan_build" = /* ]] || asan_build="$root/$asan_build"
[[ "$tsan_build" = /* ]] || tsan_build="$root/$tsan_build"

# Reports end the test program, so a finding is a failed test.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

# configure_and_build DIR SANITIZERS
configure_and_build() {
  echo "== building with -fsanitize=$2 in $1"
  mkdir -p "$1"
  cmake -S "$root" -B "$1" -DFERLUX_SANITIZE="$2" -DFERLUX_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$1/sanitizer-configure.log" 2>&1 &&
    cmake --build "$1" -j "$jobs" > "$1/sanitizer-build.log" 2>&1 && return 0
  cat "$1/sanitizer-configure.log"
  tail -60 "$1/sanitizer-build.log"
  return 1
}

asan_status=0
if configure_and_build "$asan_build" address,undefined; then
  echo "== every test under ASan+UBSan"
  (cd "$asan_build" && ctest -j "$jobs" --output-on-failure) || asan_status=1
else
  asan_status=2
fi

tsan_status=0
if configure_and_build "$tsan_build" thread; then
  echo "== tests matching '$tsan_tests' under TSan"
  (cd "$tsan_build" && ctest -j "$jobs" -R "$tsan_tests" --no-tests=error --output-on-failure) ||
    tsan_status=1
else
  tsan_status=2
fi

describe() { case "$1" in 0) echo passed ;; 1) echo "tests failed" ;; *) echo "build failed" ;; esac; }
echo "== ASan+UBSan: $(describe $asan_status); TSan: $(describe $tsan_status)"
[ "$asan_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
