#!/usr/bin/env bash
# Shows the service doing its whole job on the bundled example, then ends:
# start it, let it count, save the statistics with -S GETSTAT, show the
# statistics file and a STAT reply from the monitoring port, stop it with
# -S STOP (which saves first), and start it once more with -C to show the
# counts carried on.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
exe="$build/ferlux"
run="$top/demo-run"
port=5151

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

rm -rf "$run"
mkdir -p "$run"
cp "$top/examples/ferlux.cfg" "$top/examples/rules.lst" "$run/"
cd "$run"

# Live capture needs root or the capture capabilities; otherwise replay the
# bundled sample capture in place of the interface.
live=0
if [ "$(id -u)" -eq 0 ] || getcap "$exe" 2>/dev/null | grep -q cap_net_raw; then
  live=1
else
  echo "Not allowed to capture live: replaying examples/sample.pcap in place of lo."
  export IPSPY_FILE_lo="$top/examples/sample.pcap"
fi

instance=""
cleanup() {
  if [ -n "$instance" ] && kill -0 "$instance" 2>/dev/null; then
    # STOP saves and ends the service; a kill only if that did not work.
    "$exe" -S STOP >/dev/null || true
    sleep 2
    kill "$instance" 2>/dev/null || true
  fi
}
trap cleanup EXIT

start_service() {
  : > ferlux.log
  "$exe" "$@" ferlux.cfg > ferlux.log 2>&1 &
  instance=$!
  for _ in $(seq 100); do
    grep -q "Ready." ferlux.log && break
    kill -0 "$instance" 2>/dev/null || break
    sleep 0.1
  done
  cat ferlux.log
  grep -q "Ready." ferlux.log || { echo "The service did not start."; exit 1; }
}

make_traffic() {
  [ "$live" -eq 1 ] || return 0
  echo "Making a little loopback traffic..."
  for i in $(seq 5); do
    (exec 3<>/dev/tcp/127.0.0.1/$port && printf 'STATE\r\nQUIT\r\n' >&3 && cat <&3 >/dev/null) || true
    echo "demo $i" > /dev/udp/127.0.0.1/53 || true
    (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null || true
  done
  command -v ping >/dev/null && ping -c 3 -i 0.2 127.0.0.1 >/dev/null || true
}

# Saves the statistics and waits until the file has been rewritten.
save_statistics() {
  local before
  before=$(stat -c %Y.%i ferlux.stat 2>/dev/null || echo none)
  "$exe" -S GETSTAT > /dev/null
  for _ in $(seq 50); do
    [ "$(stat -c %Y.%i ferlux.stat 2>/dev/null || echo none)" != "$before" ] && return 0
    sleep 0.1
  done
  echo "No statistics file was written."
}

ask_server() {
  exec 3<>/dev/tcp/127.0.0.1/$port
  printf '%s\r\nQUIT\r\n' "$1" >&3
  tr '\0' '\n' <&3 | tr -d '\r'
  exec 3<&-
}

stop_service() {
  "$exe" -S STOP > /dev/null
  local status=0
  wait "$instance" || status=$?
  instance=""
  echo "Exit status $status: the service has ended. Its console output:"
  tr -d '\r' < ferlux.log
}

say "Starting: $exe ferlux.cfg"
start_service
make_traffic
sleep 1

say "ferlux -S GETSTAT, then the statistics file"
save_statistics
tr -d '\r' < ferlux.stat

say "A STAT reply from the monitoring port $port"
ask_server STAT

say "ferlux -S STOP: the service saves, then ends"
stop_service

say "Starting again with -C: the saved counts carry on"
start_service -C
make_traffic
sleep 1
ask_server STAT
stop_service
say "The statistics file the stop saved"
tr -d '\r' < ferlux.stat
say "Done. The files are in $run"
