#!/usr/bin/env bash
# Checks that every C++ file of the repository is laid out as .clang-format says:
#   scripts/check_format.sh          names the files that differ (status 1 when any does)
#   scripts/check_format.sh --fix    lays them out in place
# The layout depends on clang-format's version: this is Debian 12's, clang-format-14.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${BRISEL_CLANG_FORMAT:-clang-format-14}
command -v "$format" >/dev/null || { echo "check_format: $format is not installed (scripts/setup installs it)" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' ':!:tests/fuzz/corpus/**' ':!:tests/fuzz/crashes/**')
else  # an unpacked source archive
  mapfile -d '' files < <(find app bench renderer src tests tools \( -path tests/fuzz/corpus -o -path tests/fuzz/crashes \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
fi
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$format" -i --style=file
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$format" --dry-run --Werror --style=file 2>"$report"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$report" | cut -d: -f1 | sort -u | sed 's/^/not laid out: /' >&2
  grep -q ': error' "$report" || cat "$report" >&2
  echo "check_format: scripts/check_format.sh --fix lays them out" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files laid out"
