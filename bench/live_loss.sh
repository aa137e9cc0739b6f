#!/usr/bin/env bash
# Live capture loss: tcpreplay --topspeed (or frame_sender) sends N equal frames into one end
# of a veth pair inside a network namespace of this script's own; ferlux
# captures on the other end, and tcpdump -w /dev/null captures on the same
# end at the same time. Prints frames sent, frames each of the two saw, and
# their loss rates.
#
# Needs root (namespaces, veth) and tcpreplay/tcpdump. With
# FERLUX_BENCH_SENDER=frame_sender the build's frame_sender sends instead of
# tcpreplay (the same frames, faster).
# Usage: bench/live_loss.sh [build dir] [frames] [senders] [rules] [sockets]
#   (default: build, 2000000, 1, 1, 1). With several senders, each sends its
#   own file of that many frames (other source addresses, so no frame
#   repeats another) at the same time. With more than one rule, rules that
#   match none of the frames come before the one that counts them all. With
#   several sockets ferlux reads the interface with that many sockets of a
#   fanout group (CAPTURETHREADS). FERLUX_BENCH_TCPDUMP=0 leaves tcpdump
#   out (it shares the interface's receive path with ferlux's sockets).
# Prints ferlux's CPU time a frame while the senders sent, its share of a
# core and that of its busiest thread: the headroom when the senders are
# the limit.
set -euo pipefail

frames=${2:-2000000}
senders=${3:-1}
rules=${4:-1}
sockets=${5:-1}
. "$(dirname "$0")/live_common.sh"
bench_use_build "${1:-build}"
bench_isolate "$0" "$@"

work=$(mktemp -d /tmp/ferlux_live_loss.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

bench_prepare_frames "$frames" 0 "$senders"

ip link set lo up
bench_veth lossa lossb ls0

: > rules.lst
for n in $(seq 2 "$rules"); do
  printf 'RULE CALC\n  COMMENT filler\n  SRCADDR 10.200.%d.%d\n  SRCMASK 255.255.255.255\n  UDP *:%d\nEND\n' \
    $((n / 256)) $((n % 256)) $((1 + n % 1000)) >> rules.lst
done
cat >> rules.lst <<'EOF'
RULE CALC
  COMMENT every packet
  SRCADDR 0.0.0.0
  SRCMASK 0.0.0.0
  DSTADDR 0.0.0.0
  DSTMASK 0.0.0.0
END
EOF
bench_write_config "$sockets" ls0

bench_start_ferlux

[ "${FERLUX_BENCH_TCPDUMP:-1}" = 0 ] || bench_start_tcpdump lossa tcpdump.log

ferlux_from=$(bench_cpu_ns $ferlux_pid)
bench_thread_cpu_ns $ferlux_pid > threads_before
replays=()
for sender in $(seq 0 $((senders - 1))); do
  bench_send lossb "$sender" "$frames" top sender$sender.log &
  replays+=($!)
done
wait "${replays[@]}"
ferlux_sending=$(($(bench_cpu_ns $ferlux_pid) - ferlux_from))
bench_thread_cpu_ns $ferlux_pid > threads_after
sleep 2

"$exe" -S GETSTAT > /dev/null
for _ in $(seq 50); do [ -s ferlux.stat ] && break; sleep 0.1; done
"$exe" -S STOP > /dev/null
if [ -n "${tcpdump_pid:-}" ]; then
  kill -INT $tcpdump_pid
  wait $tcpdump_pid 2>/dev/null || true
fi

sent=$(bench_sent sender*.log)
rate=$(bench_rate sender*.log)
bytes=$(sed -n 's/^  Bytes //p' ferlux.stat | tr -d '\r' | tail -1)
counted=$((bytes / 46))
seconds=$(bench_send_seconds sender*.log)
echo "frames sent ($senders x ${FERLUX_BENCH_SENDER:-tcpreplay} at top speed, $rules rules, $sockets sockets): $sent at $rate pps in all"
echo "ferlux counted:  $counted  loss $(bench_loss "$sent" "$counted")"
echo "ferlux CPU while the senders sent: $(awk -v ns="$ferlux_sending" -v n="$sent" \
  'BEGIN { printf "%.0f", ns / n }') ns a frame, $(awk -v ns="$ferlux_sending" -v s="$seconds" \
  'BEGIN { printf "%.3f", ns / 1e9 / s }') of a core, the busiest thread" \
  "$(bench_busiest_share threads_before threads_after "$seconds")"
if [ -n "${tcpdump_pid:-}" ]; then
  dumped=$(bench_tcpdump_captured tcpdump.log)
  echo "tcpdump -w /dev/null captured: $dumped  loss $(bench_loss "$sent" "$dumped")" \
    "(kernel drops reported: $(bench_tcpdump_drops tcpdump.log))"
fi
