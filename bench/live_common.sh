# Sourced by the live benchmarks (live_loss.sh, routed_bench.sh): the
# executable of a build, root, and the rest of the script inside a network
# namespace with a private /dev/shm of its own, so that nothing reaches a
# real interface and the control signals are the script's.

# Sets exe from a build directory (absolute, or relative to the tree).
bench_use_build() {
  local top build
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-build}
  case "$build" in /*) ;; *) build="$top/$build" ;; esac
  exe="$build/ferlux"
  [ -x "$exe" ] || { echo "no executable at $exe" >&2; exit 1; }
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

# Starts ferlux on ferlux.cfg in the current directory, its output in
# ferlux.log, and waits for "Ready.".
bench_start_ferlux() {
  "$exe" ferlux.cfg > ferlux.log 2>&1 &
  for _ in $(seq 100); do grep -q "Ready." ferlux.log && break; sleep 0.1; done
  grep -q "Ready." ferlux.log || { cat ferlux.log; exit 1; }
}
