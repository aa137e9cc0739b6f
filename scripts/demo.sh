#!/usr/bin/env bash
# Placeholder: runs the executable's banner until the whole demo lands.
set -euo pipefail
build=${1:-build}
"$build/ferlux" -?
