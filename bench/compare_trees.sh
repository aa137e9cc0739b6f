#!/usr/bin/env bash
# Runs the classifier and pipeline benchmarks of two builds side by side, in
# turns (old, new, old, new, ...), so that both see the same load, and prints
# per benchmark the median of each build and the new one's change.
#
#   bench/compare_trees.sh OLD_BUILD NEW_BUILD [ROUNDS]
#
# Both builds: cmake -DFERLUX_BENCH=ON -DCMAKE_BUILD_TYPE=Release, targets
# match_bench and pipeline_bench. ROUNDS (default 3) turns per build.
set -euo pipefail
old="$1"
new="$2"
rounds="${3:-3}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
filter='BM_Classifier/|BM_PlainWalk/|BM_Classifier6/|BM_CountPacket|BM_PacketSignature'

for round in $(seq "$rounds"); do
  for side in old new; do
    build="$old"
    [ "$side" = new ] && build="$new"
    "$build/bench/match_bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 \
      --benchmark_format=json > "$out/match-$side-$round.json" 2> /dev/null
    "$build/bench/pipeline_bench" > "$out/pipeline-$side-$round.txt" 2> /dev/null
  done
done

python3 - "$out" "$rounds" <<'PY'
import json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def match(side):
    times = {}
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{out}/match-{side}-{r}.json"))["benchmarks"]:
            times.setdefault(b["name"], []).append(b["cpu_time"])
    return {name: statistics.median(v) for name, v in times.items()}
def pipeline(side):
    rates = {"pipeline M frames/s": [], "decode M frames/s": []}
    for r in range(1, rounds + 1):
        text = open(f"{out}/pipeline-{side}-{r}.txt").read()
        m = re.search(r"pipeline ([0-9.]+) M frames/s", text)
        if m: rates["pipeline M frames/s"].append(float(m.group(1)))
        m = re.search(r"decoding without matching: ([0-9.]+) M frames/s", text)
        if m: rates["decode M frames/s"].append(float(m.group(1)))
    return {k: statistics.median(v) for k, v in rates.items() if v}
old, new = match("old"), match("new")
print(f"{'benchmark (CPU ns, median of %d)' % rounds:44} {'old':>10} {'new':>10} {'change':>8}")
for name in old:
    if name in new:
        print(f"{name:44} {old[name]:10.1f} {new[name]:10.1f} {100 * (new[name] / old[name] - 1):+7.1f}%")
po, pn = pipeline("old"), pipeline("new")
print(f"{'pipeline (median of %d, higher is better)' % rounds:44} {'old':>10} {'new':>10} {'change':>8}")
for name in po:
    if name in pn:
        print(f"{name:44} {po[name]:10.2f} {pn[name]:10.2f} {100 * (pn[name] / po[name] - 1):+7.1f}%")
PY
