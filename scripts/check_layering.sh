#!/usr/bin/env bash
# Fails when a file includes a header of a higher room (or of a room beside
# its own on the same level). The rooms, bottom to top; rooms on one line are
# peers and do not include each other. The build enforces the same through
# per-room include roots (cmake/FerluxHelpers.cmake); this check needs no
# build and names every offending line. Unit tests (*_test.cc) may also use
# the test harness (tests/harness/).
#
#   scripts/check_layering.sh
set -euo pipefail
cd "$(dirname "$0")/.."

levels=(
  "support"
  "lexer packet"
  "rules"
  "ledger"
  "capture accounting server metrics"
  "core"
  # Programs over the whole service, not rooms of it: anything below.
  "tests bench fuzz"
)

declare -A level_of
for i in "${!levels[@]}"; do
  for room in ${levels[$i]}; do level_of[$room]=$i; done
done

status=0
while IFS= read -r file; do
  room="${file%%/*}"
  [[ -n "${level_of[$room]+set}" ]] || continue
  own="${level_of[$room]}"
  while IFS=: read -r line included; do
    target="${included%%/*}"
    [[ -n "${level_of[$target]+set}" ]] || continue
    [[ "$target" == "$room" ]] && continue
    # The unit tests beside the code share the test harness.
    [[ "$file" == *_test.cc && "$included" == tests/harness/* ]] && continue
    if (( level_of[$target] >= own )) && [[ "$room" != tests && "$room" != bench && "$room" != fuzz ]]; then
      echo "$file:$line: $room includes $included from ${target}, which is not below it" >&2
      status=1
    fi
  done < <(grep -n -oE '^#include "[^"]+"' "$file" | sed -E 's/^([0-9]+):#include "(.*)"$/\1:\2/')
done < <(git ls-files '*.cc' '*.h')

if [ "$status" -eq 0 ]; then echo "== layering: every include goes downward"; fi
exit "$status"
