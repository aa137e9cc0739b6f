# Sourced by the live benchmarks (live_loss.sh, live_two.sh, routed_bench.sh):
# the executable of a build, root, and the rest of the script inside a
# network namespace with a private /dev/shm of its own, so that nothing
# reaches a real interface and the control signals are the script's.

# Sets exe from a build directory (absolute, or relative to the tree).
bench_use_build() {
  local top build
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-build}
  case "$build" in /*) ;; *) build="$top/$build" ;; esac
  exe="$build/ferlux"
  [ -x "$exe" ] || { echo "no executable at $exe" >&2; exit 1; }
  frame_sender="$build/bench/frame_sender"
  if [ "${FERLUX_BENCH_SENDER:-tcpreplay}" = frame_sender ] && [ ! -x "$frame_sender" ]; then
    echo "no frame_sender at $frame_sender (a build with FERLUX_BENCH=ON)" >&2
    exit 1
  fi
}

# bench_isolate SCRIPT ARGS...: runs SCRIPT again with ARGS inside a new
# network and mount namespace, or, once inside, makes /dev/shm private.
bench_isolate() {
  local script=$1
  shift
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$script") needs root (network namespaces, veth pairs)" >&2
    exit 1
  fi
  if [ -z "${FERLUX_BENCH_INSIDE:-}" ]; then
    exec unshare --net --mount env FERLUX_BENCH_INSIDE=1 bash "$script" "$@"
  fi
  mount -t tmpfs tmpfs /dev/shm
}

# bench_write_config SOCKETS INTERFACE...: ferlux.cfg in the current
# directory for these interfaces, each read by SOCKETS sockets, with
# rules.lst and the statistics file ferlux.stat beside it, saved only when
# asked.
bench_write_config() {
  local sockets=$1 interface
  shift
  for interface in "$@"; do echo "INTERFACE $interface"; done > ferlux.cfg
  printf 'RULES %s/rules.lst\nSTATFILE %s/ferlux.stat\nSAVESTATFREQ 0\nCAPTURETHREADS %s\n' \
    "$PWD" "$PWD" "$sockets" >> ferlux.cfg
}

# Starts ferlux on ferlux.cfg in the current directory, its output in
# ferlux.log, and waits for "Ready."; ferlux_pid is its process.
bench_start_ferlux() {
  "$exe" ferlux.cfg > ferlux.log 2>&1 &
  ferlux_pid=$!
  for _ in $(seq 100); do grep -q "Ready." ferlux.log && break; sleep 0.1; done
  grep -q "Ready." ferlux.log || { cat ferlux.log; exit 1; }
}

# bench_write_frames FRAMES FIRST COUNT: writes liveFIRST.pcap and the
# COUNT - 1 after it, FRAMES equal 60-byte Ethernet frames each (46-byte
# IPv4/UDP packets). File n's frames come from 10.(9 + n).x.x, so that no
# frame of one file repeats a frame of another, and each frame has its own
# identification within any 65536 frames of its file, so that none is
# taken for a repeat.
bench_write_frames() {
  python3 - "$@" <<'PY'
import struct, sys
frames, first, count = (int(x) for x in sys.argv[1:4])
eth = bytes.fromhex("020000000002020000000001") + b"\x08\x00"
record = struct.pack("<IIII", 0, 0, 60, 60)
tail = bytes(18)
for sender in range(first, first + count):
  with open("live%d.pcap" % sender, "wb") as out:
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for n in range(frames):
        ip = struct.pack("!BBHHHBBH4s4sHHHH", 0x45, 0, 46, n & 0xFFFF, 0, 64, 17, 0,
                         bytes((10, 9 + sender, (n >> 8) & 0xFF, n & 0xFF)),
                         bytes((10, 8, 0, 1)), 1024 + n % 1000, 9, 26, 0)
        out.write(record + eth + ip + tail)
PY
}

# bench_prepare_frames FRAMES FIRST COUNT: what bench_send needs to send
# FRAMES frames as senders FIRST to FIRST + COUNT - 1: their files for
# tcpreplay; nothing for frame_sender, which makes the same frames itself.
bench_prepare_frames() {
  [ "${FERLUX_BENCH_SENDER:-tcpreplay}" = frame_sender ] || bench_write_frames "$@"
}

# bench_send DEVICE SENDER FRAMES RATE LOG: sends the frames of SENDER into
# DEVICE, as fast as it goes (RATE "top") or RATE frames a second, with
# tcpreplay (--preload-pcap) or, with FERLUX_BENCH_SENDER=frame_sender, with
# the build's frame_sender (many frames a system call); its summary in LOG.
bench_send() {
  if [ "${FERLUX_BENCH_SENDER:-tcpreplay}" = frame_sender ]; then
    "$frame_sender" "$1" "$3" "$2" "$([ "$4" = top ] && echo 0 || echo "$4")" > "$5" 2>&1
  elif [ "$4" = top ]; then
    tcpreplay --topspeed --preload-pcap -i "$1" "live$2.pcap" > "$5" 2>&1
  else
    tcpreplay --pps="$4" --preload-pcap -i "$1" "live$2.pcap" > "$5" 2>&1
  fi
}

# bench_veth A B [ALTNAME]: a veth pair A-B, both ends up, A also called
# ALTNAME.
bench_veth() {
  ip link add "$1" type veth peer name "$2"
  [ -z "${3:-}" ] || ip link property add dev "$1" altname "$3"
  for dev in "$1" "$2"; do
    sysctl -qw net.ipv6.conf.$dev.disable_ipv6=1 || true
    ip link set "$dev" up
  done
}

# bench_start_tcpdump DEVICE LOG: tcpdump -w /dev/null on DEVICE, its
# output in LOG, once it listens; tcpdump_pid is its process.
bench_start_tcpdump() {
  tcpdump -i "$1" -w /dev/null > "$2" 2>&1 &
  tcpdump_pid=$!
  for _ in $(seq 100); do grep -q "listening" "$2" && break; sleep 0.1; done
}

# bench_tcpdump_captured LOG / bench_tcpdump_drops LOG: what tcpdump said
# at its end.
bench_tcpdump_captured() { sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$1"; }
bench_tcpdump_drops() { sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$1"; }

# bench_sent LOG...: the frames that the senders of these logs sent, added
# up; bench_rate LOG...: those frames over the longest time a sender took
# (bench_send_seconds), in frames a second.
bench_sent() {
  cat "$@" | sed -n 's/.*Successful packets: *\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s }'
}
bench_rate() {
  awk -v n="$(bench_sent "$@")" -v s="$(bench_send_seconds "$@")" \
    'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }'
}

# bench_send_seconds LOG...: the longest time a tcpreplay run of these logs
# took to send (its file already loaded).
bench_send_seconds() {
  cat "$@" | sed -n 's/.*Actual: .* sent in \([0-9.]*\) seconds.*/\1/p' |
    awk '$1 > s { s = $1 } END { print s }'
}

# bench_loss SENT SEEN: the share lost, in per cent.
bench_loss() {
  awk -v s="$1" -v c="$2" 'BEGIN { printf "%.3f %%", (s > 0 ? 100 * (s - c) / s : 0) }'
}

# bench_cpu_ns PID...: the CPU time the threads of these processes have had
# so far, in nanoseconds, added up (the scheduler's own figure, finer than
# the clock ticks of /proc/PID/stat); bench_max_rss_kb PID: the peak
# resident set of PID, in KiB.
bench_cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%.0f", s }'
}
# bench_thread_cpu_ns PID: "thread nanoseconds" for each thread of PID.
bench_thread_cpu_ns() {
  local task
  for task in /proc/"$1"/task/*; do echo "${task##*/} $(cut -d' ' -f1 "$task/schedstat")"; done
}
# bench_busiest_share BEFORE AFTER SECONDS: the share of a core of the
# busiest thread between two bench_thread_cpu_ns readings (files).
bench_busiest_share() {
  awk -v s="$3" 'NR == FNR { before[$1] = $2; next }
    { d = ($2 - before[$1]) / 1e9 / s; if (d > m) m = d } END { printf "%.3f", m }' "$1" "$2"
}
bench_max_rss_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

# bench_now: the time in seconds, with fractions.
bench_now() { date +%s.%N; }
