#!/usr/bin/env bash
# Live capture loss: tcpreplay --topspeed sends N equal frames into one end
# of a veth pair inside a network namespace of this script's own; ferlux
# captures on the other end, and tcpdump -w /dev/null captures on the same
# end at the same time. Prints frames sent, frames each of the two saw, and
# their loss rates.
#
# Needs root (namespaces, veth) and tcpreplay/tcpdump.
# Usage: bench/live_loss.sh [build dir] [frames] [senders] [rules] [sockets]
#   (default: build, 2000000, 1, 1, 1). With several senders, each sends its
#   own file of that many frames (other source addresses, so no frame
#   repeats another) at the same time. With more than one rule, rules that
#   match none of the frames come before the one that counts them all. With
#   several sockets ferlux reads the interface with that many sockets of a
#   fanout group (CAPTURETHREADS).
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

# Equal 60-byte Ethernet frames (46-byte IPv4/UDP packets), each with its own
# identification within any 65536 frames, so none is taken for a repeat.
python3 - "$frames" "$senders" <<'EOF'
import struct, sys
frames, senders = int(sys.argv[1]), int(sys.argv[2])
for sender in range(senders):
  with open("live%d.pcap" % sender, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    eth = bytes.fromhex("020000000002020000000001") + b"\x08\x00"
    record = struct.pack("<IIII", 0, 0, 60, 60)
    tail = bytes(18)
    for n in range(frames):
        ip = struct.pack("!BBHHHBBH4s4sHHHH", 0x45, 0, 46, n & 0xFFFF, 0, 64, 17, 0,
                         bytes((10, 9 + sender, (n >> 8) & 0xFF, n & 0xFF)),
                         bytes((10, 8, 0, 1)), 1024 + n % 1000, 9, 26, 0)
        out.write(record + eth + ip + tail)
EOF

ip link set lo up
ip link add lossa type veth peer name lossb
ip link property add dev lossa altname ls0
for dev in lossa lossb; do
  sysctl -qw net.ipv6.conf.$dev.disable_ipv6=1 || true
  ip link set $dev up
done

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
cat > ferlux.cfg <<EOF
INTERFACE ls0
RULES $work/rules.lst
STATFILE $work/ferlux.stat
SAVESTATFREQ 0
CAPTURETHREADS $sockets
EOF

bench_start_ferlux

tcpdump -i lossa -w /dev/null > tcpdump.log 2>&1 &
tcpdump_pid=$!
for _ in $(seq 100); do grep -q "listening" tcpdump.log && break; sleep 0.1; done

replays=()
for sender in $(seq 0 $((senders - 1))); do
  tcpreplay --topspeed --preload-pcap -i lossb live$sender.pcap > tcpreplay$sender.log 2>&1 &
  replays+=($!)
done
wait "${replays[@]}"
sleep 2

"$exe" -S GETSTAT > /dev/null
for _ in $(seq 50); do [ -s ferlux.stat ] && break; sleep 0.1; done
"$exe" -S STOP > /dev/null
kill -INT $tcpdump_pid
wait $tcpdump_pid 2>/dev/null || true

sent=$(cat tcpreplay*.log | sed -n 's/.*Successful packets: *\([0-9]*\).*/\1/p' |
  awk '{ s += $1 } END { print s }')
rate=$(cat tcpreplay*.log | sed -n 's/.*Rated: .*, \([0-9.]*\) pps.*/\1/p' |
  awk '{ s += $1 } END { printf "%.0f", s }')
bytes=$(sed -n 's/^  Bytes //p' ferlux.stat | tr -d '\r' | tail -1)
counted=$((bytes / 46))
dumped=$(sed -n 's/^\([0-9]*\) packets captured.*/\1/p' tcpdump.log)
kernel_drops=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' tcpdump.log)

loss() { awk -v s="$1" -v c="$2" 'BEGIN { printf "%.3f %%", (s > 0 ? 100 * (s - c) / s : 0) }'; }
echo "frames sent ($senders x tcpreplay --topspeed, $rules rules, $sockets sockets): $sent at $rate pps in all"
echo "ferlux counted:  $counted  loss $(loss "$sent" "$counted")"
echo "tcpdump -w /dev/null captured: $dumped  loss $(loss "$sent" "$dumped") (kernel drops reported: $kernel_drops)"
