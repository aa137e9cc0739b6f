#!/usr/bin/env bash
# Runs the golden cases against a build; with --update, rewrites the expected
# files from what the service now writes (review them with git diff).
#   tests/golden/run.sh [--update] [BUILD]    (BUILD defaults to build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
build="$(cd "${1:-$root/build}" && pwd)"
cmake --build "$build" --target ferlux golden_test -j "$(nproc)"
FERLUX_GOLDEN_UPDATE=$update FERLUX_EXE="$build/ferlux" "$build/tests/golden_test"
if [ "$update" = 1 ]; then
  git -C "$root" status --short -- tests/golden/expected
fi
