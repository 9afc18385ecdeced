#!/usr/bin/env bash
# Runs one benchmark as a smoke test: in a scratch folder that is its working folder, its
# temporary folder and its home (HOME and the XDG folders), removed afterwards. The exit status
# is the benchmark's. The benchmark programs read BRISEL_BENCH_* knobs for the input size; the
# test that calls this sets them.
#   smoke_run.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisel-bench-smoke.XXXXXX")
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.config" "$scratch/home/.local/share" "$scratch/home/.local/state" \
  "$scratch/home/.cache" "$scratch/home/run" "$scratch/tmp"
chmod 700 "$scratch/home/run"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
  XDG_STATE_HOME="$scratch/home/.local/state" XDG_CACHE_HOME="$scratch/home/.cache" \
  XDG_RUNTIME_DIR="$scratch/home/run" TMPDIR="$scratch/tmp"
cd "$scratch"
status=0
"$@" || status=$?
exit "$status"
