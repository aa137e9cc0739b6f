#!/usr/bin/env bash
# Soak run of the whole service under load, as root:
#   bench/soak.sh [build directory]          (default: build)
#   DURATION=600 CLIENTS=8 bench/soak.sh build
#
# In network and mount namespaces of its own (a veth pair, only addresses
# inside them, a private /dev/shm for the control signals) it replays a
# generated capture into one end of the pair as fast as the machine allows
# (tcpreplay --topspeed --loop) for DURATION seconds, while ferlux captures on
# the other end, monitoring clients poll STAT over loopback (reconnecting
# now and then) and GETSTAT and RESET arrive every few seconds. Then it
# reports frames sent, frames that reached the capturing end, frames
# counted (from the saved statistics of every accounting period), the
# difference, and ferlux's resident memory and open descriptors at start,
# after warm-up and at the end. Everything it made goes with its namespaces.
set -euo pipefail

DURATION=${DURATION:-180}        # seconds of replay
CLIENTS=${CLIENTS:-4}            # monitoring clients polling STAT
GETSTAT_EVERY=${GETSTAT_EVERY:-3}  # seconds between GETSTATs
RESET_EVERY=${RESET_EVERY:-10}   # seconds between RESETs (0: none)
WARMUP=${WARMUP:-15}             # seconds of load before the "warm" figures
FRAMES=${FRAMES:-50000}          # frames in the generated capture (< 65536)

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
exe="$build/ferlux"

if [ "${FERLUX_SOAK_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "soak.sh: needs root (namespaces, veth, capture)" >&2; exit 1; }
  [ -x "$exe" ] || { echo "soak.sh: no executable $exe (build first)" >&2; exit 1; }
  for tool in tcpreplay python3 ip unshare; do
    command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing" >&2; exit 1; }
  done
  # The namespaces end with the last process inside them, so nothing is
  # left behind however the run ends.
  FERLUX_SOAK_INSIDE=1 exec unshare --net --mount --propagation private -- "$0" "$@"
fi

# ---- inside the namespaces ----
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ip link set lo up
ip link add sk0 type veth peer name sk1
for dev in sk0 sk1; do
  sysctl -qw "net.ipv6.conf.$dev.disable_ipv6=1"  # nothing but the replayed frames
  ip link set "$dev" up
done

work=$(mktemp -d /tmp/ferlux-soak-XXXXXX)
pids=()
ferlux_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$ferlux_pid" ] && kill -0 "$ferlux_pid" 2>/dev/null; then kill "$ferlux_pid"; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=5151
ip_length=64  # every generated packet has this IP total length
cat >"$work/rules.lst" <<'EOF'
RULE CALC
  COMMENT all
  SRCADDR 0.0.0.0
  SRCMASK 0.0.0.0
  DSTADDR 0.0.0.0
  DSTMASK 0.0.0.0
END
RULE CALC
  COMMENT web
  SRCADDR 10.20.0.0
  SRCMASK 255.255.0.0
  TCP *:80,443
END
RULE CALC
  COMMENT high ports
  TCP *:1024-65535
  UDP *:1024-65535
END
RULE CALC
  COMMENT ping
  ICMP 0:8
END
RULE DENY
  COMMENT name service
  UDP *:53
END
RULE CALC
  COMMENT outside
  DSTADDR 10.30.0.0
  DSTMASK 255.255.0.0
END
RULE CALC
  COMMENT the rest with headers
  CALCHDR Y
END
EOF
cat >"$work/ferlux.cfg" <<EOF
INTERFACE sk0
RULES $work/rules.lst
STATFILE $work/ferlux.stat
SAVESTATFREQ 0
STATHISTORYCOUNT 2
PORT $port
MAXCLIENTS $((CLIENTS + 4))
EOF

# FRAMES Ethernet frames of TCP, UDP and ICMP packets, all of IP length 64,
# each with its own identification (1..FRAMES), so that none is a repeat of
# one of the frames before it, also across the loops of the replay.
python3 - "$work/soak.pcap" "$FRAMES" "$ip_length" <<'EOF'
import socket, struct, sys
path, count, ip_length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def checksum(data):
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
with open(path, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        kind = i % 4
        src = "10.20.%d.%d" % (i % 7, 1 + i % 250)
        dst = ("10.30.0.%d" if i % 3 else "10.40.0.%d") % (1 + i % 200)
        if kind in (0, 1):
            protocol = 6
            transport = struct.pack("!HHIIBBHHH", 1024 + i % 5000, (80, 443, 8080, 22)[i % 4], i, 0,
                                    0x50, 0x10, 8192, 0, 0)
        elif kind == 2:
            protocol = 17
            transport = struct.pack("!HHHH", 2000 + i % 100, (53, 5000)[i % 2], ip_length - 20, 0)
        else:
            protocol = 1
            transport = struct.pack("!BBHHH", 8, 0, 0, i & 0xFFFF, 1)
        payload = transport + b"\0" * (ip_length - 20 - len(transport))
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_length, 1 + i, 0, 64, protocol, 0,
                             socket.inet_aton(src), socket.inet_aton(dst))
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        frame = bytes.fromhex("020000000002020000000001") + b"\x08\x00" + header + payload
        out.write(struct.pack("<IIII", 1767603600 + i // 1000, (i % 1000) * 1000, len(frame),
                              len(frame)))
        out.write(frame)
EOF

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$ferlux_pid/status"; }
fd_count() { find "/proc/$ferlux_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$ferlux_pid/status"; }
link_stat() {  # link_stat <dev> <rx|tx> <packets|dropped>
  local line
  line=$(ip -s -s link show "$1" | awk -v want="$2" '
    $1 == "RX:" {getline; if (want == "rx") print}
    $1 == "TX:" {getline; if (want == "tx") print}')
  case "$3" in packets) set -- $line; echo "$2" ;; dropped) set -- $line; echo "$4" ;; esac
}
# The "all" counter of the statistics file (rule 0's Bytes line).
saved_all_bytes() { awk '/^  Bytes / {print $2; exit}' "$work/ferlux.stat" | tr -d '\r'; }
file_id() { stat -c '%i' "$work/ferlux.stat" 2>/dev/null || echo none; }
# Posts a control command and waits until its save has replaced the file.
post_and_wait_save() {
  local before
  before=$(file_id)
  "$exe" -S "$1" >/dev/null
  for _ in $(seq 1 100); do
    [ "$(file_id)" != "$before" ] && return 0
    sleep 0.05
  done
  echo "soak.sh: no save after $1" >&2
  return 1
}

"$exe" "$work/ferlux.cfg" >"$work/ferlux.out" 2>&1 &
ferlux_pid=$!
for _ in $(seq 1 100); do
  grep -q '^Ready\.' "$work/ferlux.out" && break
  sleep 0.1
done
grep -q '^Ready\.' "$work/ferlux.out" || { cat "$work/ferlux.out"; exit 1; }
sleep 1
rss_start=$(rss_kb); fd_start=$(fd_count); threads_start=$(threads)

# A client: connects, polls STAT a few hundred times, quits, connects again.
stat_client() {
  local polls=0 reply
  while [ ! -e "$work/stop-clients" ]; do
    exec 3<>"/dev/tcp/127.0.0.1/$port" || { sleep 0.2; continue; }
    IFS= read -r -d '' reply <&3 || true  # greeting and ready mark
    for _ in $(seq 1 300); do
      printf 'STAT\r\n' >&3 || break
      IFS= read -r -d '' reply <&3 || break
      polls=$((polls + 1))
      [ -e "$work/stop-clients" ] && break
    done
    printf 'QUIT\r\n' >&3 || true
    exec 3>&- 3<&-
  done
  echo "$polls" >"$work/polls.$BASHPID"
}
for _ in $(seq 1 "$CLIENTS"); do
  stat_client &
  pids+=($!)
done
client_pids=("${pids[@]}")

rx_before=$(link_stat sk0 rx packets)
tcpreplay --intf1=sk1 --topspeed --loop=0 --duration="$DURATION" --preload-pcap \
  "$work/soak.pcap" >"$work/tcpreplay.out" 2>&1 &
replay_pid=$!
pids+=("$replay_pid")

# Closed periods: the save a RESET makes holds its period's counts.
counted_bytes=0
getstats=0
resets=0
samples=""
begin=$SECONDS
next_getstat=$GETSTAT_EVERY
next_reset=$RESET_EVERY
next_sample=30
while kill -0 "$replay_pid" 2>/dev/null; do
  sleep 1
  elapsed=$((SECONDS - begin))
  if [ -z "${rss_warm:-}" ] && [ "$elapsed" -ge "$WARMUP" ]; then
    rss_warm=$(rss_kb); fd_warm=$(fd_count)
  fi
  if [ "$elapsed" -ge "$next_sample" ]; then
    samples+=" ${elapsed}s:$(rss_kb)kB/$(fd_count)fd"
    next_sample=$((next_sample + 30))
  fi
  if [ "$RESET_EVERY" -gt 0 ] && [ "$elapsed" -ge "$next_reset" ]; then
    post_and_wait_save RESET
    counted_bytes=$((counted_bytes + $(saved_all_bytes)))
    resets=$((resets + 1))
    next_reset=$((elapsed + RESET_EVERY))
  elif [ "$elapsed" -ge "$next_getstat" ]; then
    post_and_wait_save GETSTAT
    getstats=$((getstats + 1))
    next_getstat=$((elapsed + GETSTAT_EVERY))
  fi
done
wait "$replay_pid" || true

touch "$work/stop-clients"
for pid in "${client_pids[@]}"; do wait "$pid" || true; done
pids=()
sleep 2  # the last frames through the capture ring, the sessions closed
post_and_wait_save GETSTAT
counted_bytes=$((counted_bytes + $(saved_all_bytes)))
rx_after=$(link_stat sk0 rx packets)
sleep 1
rss_end=$(rss_kb); fd_end=$(fd_count); threads_end=$(threads)
: "${rss_warm:=$rss_start}" "${fd_warm:=$fd_start}"

"$exe" -S STOP >/dev/null
stop_ok=no
for _ in $(seq 1 50); do
  kill -0 "$ferlux_pid" 2>/dev/null || { stop_ok=yes; break; }
  sleep 0.1
done
wait "$ferlux_pid" 2>/dev/null && exit_code=0 || exit_code=$?
ferlux_pid=""

sent=$(awk '/Actual:/ {print $2; exit}' "$work/tcpreplay.out")
rate=$(awk '/Rated:/ {for (i = 2; i < NF; i++) if ($(i + 1) ~ /^pps/) print $i; exit}' \
  "$work/tcpreplay.out")
received=$((rx_after - rx_before))
counted=$((counted_bytes / ip_length))
polls=$(cat "$work"/polls.* 2>/dev/null | awk '{s += $1} END {print s + 0}')
other_lines=$(tr -d '\r' <"$work/ferlux.out" |
  grep -cvE '^(Ferlux |IpSpy Version|Read config|Read list|Ready\.|Stop\.|Server port: [0-9]+|$)' || true)

cat <<EOF
Soak of $DURATION s: tcpreplay --topspeed --loop of $FRAMES frames into sk1, ferlux on sk0
  frames sent (tcpreplay)       $sent at ${rate:-?} pps
  frames received on sk0        $received (kernel drops on sk0: $(link_stat sk0 rx dropped))
  frames counted (all periods)  $counted ($counted_bytes bytes over $resets RESETs and the last period)
  not counted                   $((received - counted)) ($(awk -v r="$received" -v c="$counted" \
    'BEGIN {if (r > 0) printf "%.3f", 100 * (r - c) / r; else print 0}') % of received: capture-ring drops and losses)
  GETSTATs                      $getstats, STAT replies: $polls by $CLIENTS clients
  resident memory (VmRSS)       start ${rss_start} kB, after ${WARMUP} s ${rss_warm} kB, end ${rss_end} kB
  open descriptors              start ${fd_start}, after ${WARMUP} s ${fd_warm}, end ${fd_end}
  threads                       start ${threads_start}, end ${threads_end}
  samples every 30 s           ${samples}
  unexpected console lines      $other_lines
  stopped with -S STOP          $stop_ok (exit code $exit_code)
EOF
tr -d '\r' <"$work/ferlux.out" |
  grep -vE '^(Ferlux |IpSpy Version|Read config|Read list|Ready\.|Stop\.|Server port: [0-9]+|$)' |
  head -5 | sed 's/^/    /' || true
if [ "$fd_end" -eq "$fd_start" ]; then echo "descriptors: back to the start"; else
  echo "descriptors: NOT back to the start ($fd_start -> $fd_end)"; fi
if [ "$rss_end" -le $((rss_warm + rss_warm / 20)) ]; then
  echo "memory: back to the warm figure (within 5 %)"
else
  echo "memory: grew beyond the warm figure ($rss_warm -> $rss_end kB)"
fi
