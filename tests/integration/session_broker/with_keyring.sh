#!/bin/sh
# Runs a command on a private D-Bus session bus with a fresh gnome-keyring whose login
# collection is created and unlocked without a prompt. The user's own keyrings, bus and
# folders are never touched: the bus, the keyring and every service the bus starts get a
# home and XDG folders in a temporary folder, removed at the end.
set -eu
if [ -z "${BRISEL_KEYRING_BUS:-}" ]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/brisel-keyring.XXXXXX")
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/run"
  chmod 700 "$root/run"
  status=0
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" BRISEL_KEYRING_BUS=1 \
    dbus-run-session -- "$0" "$@" || status=$?
  rm -rf "$root"
  exit "$status"
fi
# The password on standard input creates and unlocks the login keyring. The daemon may not
# own its name on the bus yet when it returns; a request before that would have the bus start
# a second, locked keyring.
printf '%s' brisel-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
gdbus wait --session --timeout 60 org.freedesktop.secrets
export BRISEL_KEYRING_READY=1
exec "$@"
