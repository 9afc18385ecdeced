#!/usr/bin/env bash
# scripts/run's one-user and two-user paths (the functions scripts/screenshots sources) under an
# X server that requires authorization, as a desktop session's does: each client's window shows.
# The one-user path finds the cookie through XAUTHORITY, the two-user path in the caller's own
# ~/.Xauthority with XAUTHORITY unset; the caller's home is a scratch folder here.
#   run_script_test.sh <folder of the test build's programs>
set -euo pipefail
# shellcheck source=scripts/run
source "$(dirname "$0")/../../../scripts/run"
bin="$1"

scratch=$(mktemp -d /tmp/brisel-run-script.XXXXXX)
pids=()
xvfb_pid=""
cleanup() {
  stop_all
  exec 9>&- || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/launcher.out "$dir"/*/client.log "$dir"/*/.local/state/brisel/*.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# An X server that refuses whoever does not offer its cookie (which it reads from its own file
# whatever display number that names), and the caller's home with the cookie for its display.
caller="$scratch/caller"
mkdir -p "$caller"
cookie=$(mcookie)
touch "$scratch/server-auth" "$caller/.Xauthority"
xauth -q -f "$scratch/server-auth" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$scratch/server-auth" -nolisten tcp -screen 0 1280x800x24 3>"$scratch/display" \
  >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do grep -q . "$scratch/display" 2>/dev/null && break; sleep 0.1; done
grep -q . "$scratch/display" || { cat "$scratch/xvfb.log" >&2; echo "FAIL: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$scratch/display")"
export DISPLAY
xauth -q -f "$caller/.Xauthority" add "$DISPLAY" . "$cookie"
unset WAYLAND_DISPLAY GDK_BACKEND XAUTHORITY
export HOME="$caller"
XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 && { echo "FAIL: the X server lets anyone in" >&2; exit 1; }

# Viewable top-level windows of the client (class app.brisel.client) on the display.
client_windows() {
  local count=0 id
  for id in $(XAUTHORITY="$caller/.Xauthority" xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*("app\.brisel\.client" .*/\1/p'); do
    XAUTHORITY="$caller/.Xauthority" xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && count=$((count + 1))
  done
  echo "$count"
}
await_windows() {
  for _ in $(seq 1 600); do
    [ "$(client_windows)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

dir="$scratch/one-user"
mkdir -p "$dir"
start_service
XAUTHORITY="$caller/.Xauthority" start_one_user || fail "the one-user path did not start its client"
await_windows 1 || fail "the one-user path shows no client window"
echo "one user (XAUTHORITY): the client's window is shown"
stop_all
wait "${pids[@]}" 2>/dev/null || true
for _ in $(seq 1 300); do [ "$(client_windows)" -eq 0 ] && break; sleep 0.1; done

dir="$scratch/two-users"
mkdir -p "$dir"
start_two_users || fail "the two-user path did not start both clients"
await_windows 2 || fail "the two-user path shows $(client_windows) client window(s), not 2"
echo "two users (~/.Xauthority): both clients' windows are shown"
