#!/usr/bin/env bash
# Shows the service doing its whole job on the README's worked example, then
# ends: check the files with -t, start it on the office gateway's captures
# (examples/office-lan0.pcap and office-wan0.pcap stand in for the
# interfaces lan0 and wan0, so no root is needed), save the statistics with
# -S GETSTAT, show the statistics file and the monitoring session of the
# README, stop it with -S STOP (which saves first), and start it once more
# with -C to show the counts carried on.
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
cp "$top/examples/office.cfg" "$top/examples/office.lst" "$run/"
cd "$run"
export IPSPY_FILE_lan0="$top/examples/office-lan0.pcap"
export IPSPY_FILE_wan0="$top/examples/office-wan0.pcap"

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
  "$exe" "$@" office.cfg > ferlux.log 2>&1 &
  instance=$!
  for _ in $(seq 100); do
    grep -q "Ready." ferlux.log && break
    kill -0 "$instance" 2>/dev/null || break
    sleep 0.1
  done
  cat ferlux.log
  grep -q "Ready." ferlux.log || { echo "The service did not start."; exit 1; }
}

# Saves the statistics and waits until the file has been rewritten.
save_statistics() {
  local before
  before=$(stat -c %Y.%i office.stat 2>/dev/null || echo none)
  "$exe" -S GETSTAT > /dev/null
  for _ in $(seq 50); do
    [ "$(stat -c %Y.%i office.stat 2>/dev/null || echo none)" != "$before" ] && return 0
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

say "ferlux -t office.cfg: the files checked as a start reads them"
"$exe" -t office.cfg | tr -d '\r'

say "Starting: $exe office.cfg, the captures in place of lan0 and wan0"
start_service
sleep 1

say "ferlux -S GETSTAT, then the statistics file"
save_statistics
tr -d '\r' < office.stat

say "The monitoring port $port: STAT, and the comments of the answers rules"
ask_server STAT
ask_server "COMMENTS COMMENT *answers"

say "ferlux -S STOP: the service saves, then ends"
stop_service

say "Starting again with -C: the saved counts carry on, and the captures count once more"
start_service -C
sleep 1
ask_server STAT
stop_service
say "The statistics file the stop saved"
tr -d '\r' < office.stat
say "Done. The files are in $run"
