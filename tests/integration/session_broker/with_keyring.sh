#!/bin/sh
# Runs a command on a private D-Bus session bus with a fresh gnome-keyring whose login
# collection is created and unlocked without a prompt. The user's own keyrings, bus and
# folders are never touched: the keyring lives in a temporary folder removed at the end.
set -eu
if [ -z "${BRISEL_KEYRING_BUS:-}" ]; then
  BRISEL_KEYRING_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/brisel-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/data" "$root/config" "$root/run"
chmod 700 "$root/run"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run"
# The password on standard input creates and unlocks the login keyring.
printf '%s' brisel-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
export BRISEL_KEYRING_READY=1
status=0
"$@" || status=$?
exit "$status"
