#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each one on its corpus for a while, all targets in parallel. Prints the
# executions and findings of every target; exits non-zero when any target
# found something (a crash, a sanitizer report, a leak, a time-out, running
# out of memory) or could not run.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PROCESSES] [TARGET...]
#
#   -t SECONDS    how long each target runs (default 30)
#   -j PROCESSES  fuzzing processes per target (default 1); with more than one
#                 a target runs in libFuzzer's fork mode and goes on after a
#                 finding, so that one run collects every finding it meets
#   TARGET        frame config rules statistics command line_assembler check
#                 web_config hosts_line host_statistics (default: all)
#
# Environment: FUZZ_BUILD (default build-fuzz) is the build directory.
# Inputs found worth keeping go to FUZZ_BUILD/fuzz-corpus/<target>, so later
# runs start from them; the seeds in fuzz/corpus/<target> are only read.
# Findings land in FUZZ_BUILD/findings/<target>/, logs in FUZZ_BUILD/fuzz-logs/.
# Reproduce a finding with: FUZZ_BUILD/fuzz/<target>_fuzz -close_fd_mask=1 /absolute/FILE
# (the reader targets change into a private directory, so paths must be absolute).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=30
processes=1
while getopts "t:j:" option; do
  case "$option" in
    t) seconds="$OPTARG" ;;
    j) processes="$OPTARG" ;;
    *) sed -n '2,22p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(frame config rules statistics command line_assembler check web_config
                                  hosts_line host_statistics)

build="${FUZZ_BUILD:-build-fuzz}"
[[ "$build" = /* ]] || build="$root/$build"

echo "== building the fuzz targets in $build"
mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFERLUX_FUZZ=ON \
    -DFERLUX_SANITIZE=address,undefined -DFERLUX_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/fuzz-configure.log" 2>&1 ||
    { cat "$build/fuzz-configure.log"; exit 1; }
fi
build_targets=()
for target in "${targets[@]}"; do build_targets+=(--target "${target}_fuzz"); done
cmake --build "$build" -j "$(nproc)" "${build_targets[@]}" > "$build/fuzz-build.log" 2>&1 ||
  { tail -50 "$build/fuzz-build.log"; exit 1; }

# The reader targets write their input files below TMPDIR; a target that
# crashes cannot clean up after itself, so the whole directory goes at the end.
export TMPDIR="$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" "$build/fuzz-logs"
# Sanitizer reports abort the run so libFuzzer keeps the input.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}"

count_findings() {  # DIR: files libFuzzer wrote for findings
  find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) 2>/dev/null | wc -l
}

declare -A pid before
echo "== running ${#targets[@]} target(s) for ${seconds} s, ${processes} process(es) each"
for target in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  before[$target]=$(count_findings "$findings")
  options=(-close_fd_mask=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
           -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$root/fuzz/dict/$target.dict" ] && options+=(-dict="$root/fuzz/dict/$target.dict")
  if [ "$processes" -gt 1 ]; then
    options+=(-fork="$processes" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  "$build/fuzz/${target}_fuzz" "${options[@]}" "$corpus" "$root/fuzz/corpus/$target" \
    > "$build/fuzz-logs/$target.log" 2>&1 &
  pid[$target]=$!
done

status=0
printf '%-16s %14s %9s %8s  %s\n' target executions findings exit log
for target in "${targets[@]}"; do
  wait "${pid[$target]}"
  code=$?
  log="$build/fuzz-logs/$target.log"
  # Plain mode prints the final count; fork mode only its progress lines.
  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  [ -z "$executions" ] && executions=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  found=$(( $(count_findings "$build/findings/$target") - ${before[$target]} ))
  printf '%-16s %14s %9s %8s  %s\n' "$target" "${executions:-?}" "$found" "$code" "$log"
  if [ "$found" -gt 0 ] || [ "$code" -ne 0 ]; then
    status=1
    find "$build/findings/$target" -maxdepth 1 -type f -newer "$build/fuzz-build.log" \
      -printf '    finding: %p\n' 2>/dev/null
  fi
done
rm -rf "$TMPDIR"
exit "$status"
