#!/usr/bin/env bash
# Fails, with the diff, when a C++ file of the tree differs from what
# clang-format makes of it under .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
while IFS= read -r file; do
  if ! clang-format --style=file "$file" | diff -u --label "$file" --label "$file (clang-format)" "$file" -; then
    status=1
  fi
done < <(git ls-files '*.cc' '*.h')
if [ "$status" -ne 0 ]; then
  echo "Formatting differs from .clang-format: run 'git ls-files \"*.cc\" \"*.h\" | xargs clang-format -i'" >&2
fi
exit "$status"
