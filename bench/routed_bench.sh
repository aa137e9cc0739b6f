#!/usr/bin/env bash
# A namespace router under load: host a and host b in network namespaces of
# their own, each behind a veth pair whose other end (ra, rb) is in the
# router namespace that this script makes for itself; ferlux captures both
# router ends. UDP datagrams go from a to b at rates from 100 per second up
# to as fast as one sender can, in bursts, and for each rate the script
# prints: sent, counted on ra (once, where first captured), counted on rb as
# well (a second copy counted, or a first sighting lost on ra), and lost
# (sent but not counted on ra).
#
# Needs root and python3.
# Usage: bench/routed_bench.sh [build dir] [datagrams per rate] [burst]
#   (default: build, 20000, 16)
set -euo pipefail

per_rate=${2:-20000}
burst=${3:-16}
. "$(dirname "$0")/live_common.sh"
bench_use_build "${1:-build}"
bench_isolate "$0" "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/ferlux_routed.XXXXXX")
a=fxra$$
b=fxrb$$
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  ip netns del $a 2>/dev/null || true
  ip netns del $b 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

ip link set lo up
ip netns add $a
ip netns add $b
ip link add ra type veth peer name fxa0 netns $a
ip link add rb type veth peer name fxb0 netns $b
ip addr add 10.20.1.1/24 dev ra
ip addr add 10.20.2.1/24 dev rb
ip netns exec $a ip addr add 10.20.1.2/24 dev fxa0
ip netns exec $b ip addr add 10.20.2.2/24 dev fxb0
for dev in ra rb; do
  sysctl -qw net.ipv6.conf.$dev.disable_ipv6=1 || true
  ip link set $dev up
done
ip netns exec $a ip link set fxa0 up
ip netns exec $b ip link set fxb0 up
ip netns exec $a ip route add default via 10.20.1.1
ip netns exec $b ip route add default via 10.20.2.1
sysctl -qw net.ipv4.ip_forward=1
ip netns exec $a ping -c 1 -W 2 10.20.2.2 > /dev/null

printf 'RULE CALC\n  COMMENT on ra\n  INTERFACE ra\n  UDP *:9999\nEND\n' > rules.lst
printf 'RULE CALC\n  COMMENT on rb\n  INTERFACE rb\n  UDP *:9999\nEND\n' >> rules.lst
printf 'INTERFACE ra\nINTERFACE rb\nRULES %s\nSTATFILE %s\nSAVESTATFREQ 0\n' \
  "$work/rules.lst" "$work/ferlux.stat" > ferlux.cfg

cat > send.py <<'SEND'
import socket, struct, sys, time
count, burst, rate, start = (int(x) for x in sys.argv[1:5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = bytearray(100)
pause = burst / rate if rate > 0 else 0
next_time = time.monotonic()
for n in range(count):
    struct.pack_into("!I", payload, 0, start + n)
    s.sendto(payload, ("10.20.2.2", 9999))
    if pause and (n + 1) % burst == 0:
        next_time += pause
        delay = next_time - time.monotonic()
        if delay > 0:
            time.sleep(delay)
SEND

bench_start_ferlux

counters() {
  rm -f ferlux.stat
  "$exe" -S GETSTAT > /dev/null
  for _ in $(seq 50); do [ -s ferlux.stat ] && break; sleep 0.1; done
  sed -n 's/^  Bytes //p' ferlux.stat | tr -d '\r' | tr '\n' ' '
}

printf "%8s %8s %8s %8s %8s %10s\n" rate/s sent "on ra" "also rb" lost "sent pps"
start=0
prev_ra=0
prev_rb=0
for rate in 100 1000 10000 100000 0; do
  count=$per_rate
  [ "$rate" -eq 100 ] && count=500
  t0=$(date +%s.%N)
  ip netns exec $a python3 send.py "$count" "$burst" "$rate" "$start"
  t1=$(date +%s.%N)
  start=$((start + count))
  sleep 1.5
  read -r ra rb <<< "$(counters)"
  on_ra=$(((ra - prev_ra) / 128))
  on_rb=$(((rb - prev_rb) / 128))
  prev_ra=$ra
  prev_rb=$rb
  pps=$(awk -v c="$count" -v x="$t0" -v y="$t1" 'BEGIN { printf "%.0f", c / (y - x) }')
  label=$rate
  [ "$rate" -eq 0 ] && label=max
  printf "%8s %8d %8d %8d %8d %10s\n" "$label" "$count" "$on_ra" "$on_rb" $((count - on_ra)) "$pps"
done
"$exe" -S STOP > /dev/null
