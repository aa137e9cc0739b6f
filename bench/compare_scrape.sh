#!/usr/bin/env bash
# Runs the HTTP scrape benchmark (scrape_bench's BM_HttpScrape) of two builds
# at the same time, round after round, so that the load of a busy machine
# falls on both alike, and prints for each size the least and the median
# wall time of a whole GET of /metrics.
#
#   bench/compare_scrape.sh OLD_BUILD NEW_BUILD [ROUNDS]
#
# Both builds: cmake -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release, target
# scrape_bench. ROUNDS (default 4) of three repetitions each. SIZES (default
# "10 1000 10000") the rule counts.
set -euo pipefail
old="$1/bench/scrape_bench"
new="$2/bench/scrape_bench"
rounds="${3:-4}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

for n in ${SIZES:-10 1000 10000}; do
  for round in $(seq "$rounds"); do
    for side in old new; do
      "${!side}" --benchmark_filter="BM_HttpScrape/$n\$" --benchmark_repetitions=3 \
        --benchmark_min_time=0.5 2> /dev/null |
        awk '/^BM_HttpScrape\/[0-9]+ /{print $2}' >> "$out/$side-$n.txt" &
    done
    wait
  done
  for side in old new; do
    sort -n "$out/$side-$n.txt" | awk -v side="$side" -v n="$n" '{t[NR] = $1}
      END {printf "%-4s %6d rules: least %8d us, median %8d us (%d runs)\n", side, n, t[1], t[int((NR + 1) / 2)], NR}'
  done
done
