#!/usr/bin/env bash
# A gateway's two interfaces, live: two veth pairs inside a network
# namespace of this script's own; tcpreplay senders push frames into one end
# of each pair, ferlux captures the other ends of both, and one tcpdump
# -w /dev/null per interface captures them at the same time.
#
# Prints, for each interface and in all: frames sent, frames ferlux counted
# and frames tcpdump captured, with their losses; then ferlux's CPU time a
# frame and its share of a core while the senders ran (and its busiest
# thread's: the headroom when the senders are the limit), beside the two
# tcpdumps', ferlux's peak resident set, and the share of a core that ferlux
# used on the two idle interfaces before the senders began.
#
# Needs root (namespaces, veth) and tcpreplay/tcpdump. With
# FERLUX_BENCH_SENDER=frame_sender the build's frame_sender sends instead of
# tcpreplay (the same frames, faster).
# Usage: bench/live_two.sh [build dir] [frames] [rate] [senders] [copies] [sockets]
#   frames   frames a sender sends (default 1000000)
#   rate     "top" (as fast as a sender goes, the default) or frames a
#            second of each sender
#   senders  senders on each interface (default 1), each with a file of
#            its own
#   copies   0 (default): distinct traffic on the two interfaces; 1: the
#            same files on both, as a gateway captures what it forwards, so
#            that ferlux must count each frame once (its repeat check)
#   sockets  CAPTURETHREADS (default 1)
# FERLUX_BENCH_IDLE: seconds of the idle measurement (default 10).
set -euo pipefail

frames=${2:-1000000}
rate=${3:-top}
senders=${4:-1}
copies=${5:-0}
sockets=${6:-1}
idle_seconds=${FERLUX_BENCH_IDLE:-10}
. "$(dirname "$0")/live_common.sh"
bench_use_build "${1:-build}"
bench_isolate "$0" "$@"

work=$(mktemp -d /tmp/ferlux_live_two.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

# Interface i captures on cap<i> and is sent into by snd<i>; its senders
# replay the files listed in files<i>.
if [ "$copies" = 1 ]; then
  bench_prepare_frames "$frames" 0 "$senders"
  files0=$(seq 0 $((senders - 1)))
  files1=$files0
else
  bench_prepare_frames "$frames" 0 $((2 * senders))
  files0=$(seq 0 $((senders - 1)))
  files1=$(seq "$senders" $((2 * senders - 1)))
fi

ip link set lo up
bench_veth cap0 snd0
bench_veth cap1 snd1

cat > rules.lst <<'EOF'
RULE CALC
  COMMENT first seen on cap0
  INTERFACE cap0
END
RULE CALC
  COMMENT first seen on cap1
  INTERFACE cap1
END
EOF
bench_write_config "$sockets" cap0 cap1

bench_start_ferlux
bench_start_tcpdump cap0 tcpdump0.log
tcpdump0=$tcpdump_pid
bench_start_tcpdump cap1 tcpdump1.log
tcpdump1=$tcpdump_pid

# Two idle interfaces, once the start-up is over.
sleep 1
idle_from=$(bench_cpu_ns $ferlux_pid)
idle_start=$(bench_now)
sleep "$idle_seconds"
idle_cpu=$(($(bench_cpu_ns $ferlux_pid) - idle_from))
idle_wall=$(awk -v a="$idle_start" -v b="$(bench_now)" 'BEGIN { print b - a }')

ferlux_from=$(bench_cpu_ns $ferlux_pid)
bench_thread_cpu_ns $ferlux_pid > threads_before
tcpdump_from=$(bench_cpu_ns $tcpdump0 $tcpdump1)
replays=()
for interface in 0 1; do
  files=files$interface
  for file in ${!files}; do
    bench_send snd$interface "$file" "$frames" "$rate" sender$interface.$file.log &
    replays+=($!)
  done
done
wait "${replays[@]}"
ferlux_sending=$(($(bench_cpu_ns $ferlux_pid) - ferlux_from))
bench_thread_cpu_ns $ferlux_pid > threads_after
tcpdump_sending=$(($(bench_cpu_ns $tcpdump0 $tcpdump1) - tcpdump_from))
# What is still in the rings and queues, then the stragglers' hold.
sleep 2
ferlux_cpu=$(($(bench_cpu_ns $ferlux_pid) - ferlux_from))
tcpdump_cpu=$(($(bench_cpu_ns $tcpdump0 $tcpdump1) - tcpdump_from))
max_rss=$(bench_max_rss_kb $ferlux_pid)

"$exe" -S GETSTAT > /dev/null
for _ in $(seq 50); do [ -s ferlux.stat ] && break; sleep 0.1; done
"$exe" -S STOP > /dev/null
kill -INT $tcpdump0 $tcpdump1
wait $tcpdump0 $tcpdump1 2>/dev/null || true

# The bytes of rule n in the statistics file, in frames.
counted() {
  sed -n 's/^  Bytes //p' ferlux.stat | tr -d '\r' | sed -n "$1p" | awk '{ print int($1 / 46) }'
}
sent0=$(bench_sent sender0.*.log)
sent1=$(bench_sent sender1.*.log)
sent=$((sent0 + sent1))
# The share of a core while the senders sent is taken over their own
# sending time, though the CPU time also covers the loading of their files.
send_wall=$(bench_send_seconds sender*.log)
counted0=$(counted 1)
counted1=$(counted 2)
dumped0=$(bench_tcpdump_captured tcpdump0.log)
dumped1=$(bench_tcpdump_captured tcpdump1.log)

share() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.3f", ns / 1e9 / s }'; }
per_frame() { awk -v ns="$1" -v n="$2" 'BEGIN { printf "%.0f", (n > 0 ? ns / n : 0) }'; }

label="$senders sender(s) an interface, ${FERLUX_BENCH_SENDER:-tcpreplay}"
[ "$rate" = top ] && label="$label at top speed" || label="$label at $rate pps each"
[ "$copies" = 1 ] && label="$label, the same frames on both"
echo "two interfaces ($label, $sockets socket(s) an interface)"
echo "sent: cap0 $sent0, cap1 $sent1, in all $sent at $(bench_rate sender*.log) pps" \
  "over $(printf '%.2f' "$send_wall") s"
if [ "$copies" = 1 ]; then
  # Copies more than the repeat window (1 s) apart are two packets: at top
  # speed the senders of one file on the two interfaces may drift that far.
  drift=0
  for file in $files0; do
    drift=$(awk -v d="$drift" -v a="$(bench_send_seconds sender0.$file.log)" \
      -v b="$(bench_send_seconds sender1.$file.log)" \
      'BEGIN { x = a > b ? a - b : b - a; print (x > d ? x : d) }')
  done
  echo "the two senders of a file ended at most $drift s apart"
  # Each frame was sent on both: counted once, where first seen.
  echo "ferlux counted: $((counted0 + counted1)) of $sent0 distinct frames" \
    "(first seen on cap0 $counted0, on cap1 $counted1)" \
    " loss $(bench_loss "$sent0" $((counted0 + counted1)))"
else
  echo "ferlux counted: cap0 $counted0 loss $(bench_loss "$sent0" "$counted0")," \
    "cap1 $counted1 loss $(bench_loss "$sent1" "$counted1")," \
    "in all loss $(bench_loss "$sent" $((counted0 + counted1)))"
fi
echo "tcpdump captured: cap0 $dumped0 loss $(bench_loss "$sent0" "$dumped0")" \
  "(kernel drops $(bench_tcpdump_drops tcpdump0.log)), cap1 $dumped1 loss" \
  "$(bench_loss "$sent1" "$dumped1") (kernel drops $(bench_tcpdump_drops tcpdump1.log))," \
  "in all loss $(bench_loss "$sent" $((dumped0 + dumped1)))"
echo "ferlux CPU: $(per_frame "$ferlux_cpu" "$sent") ns a frame sent (to 2 s after the" \
  "senders), $(share "$ferlux_sending" "$send_wall") of a core while they sent (the busiest" \
  "thread $(bench_busiest_share threads_before threads_after "$send_wall")); max RSS" \
  "$((max_rss / 1024)) MiB"
# An overfull repeat window says so in the service's output.
grep -h "Repeat window full" ferlux.log || true
echo "tcpdump CPU (both): $(per_frame "$tcpdump_cpu" "$sent") ns a frame," \
  "$(share "$tcpdump_sending" "$send_wall") of a core while they sent"
echo "ferlux on two idle interfaces: $(share "$idle_cpu" "$idle_wall") of a core" \
  "over $(printf '%.1f' "$idle_wall") s"
