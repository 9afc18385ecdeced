#!/bin/sh
# Runs a program after starting a gnome-keyring whose login collection is created and
# unlocked without a prompt, on the session bus and in the data folder the caller set up.
set -eu
printf '%s' brisel-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
# The daemon may not own its name on the bus yet when it returns; a request before that would
# have the bus start a second, locked keyring.
gdbus wait --session --timeout 60 org.freedesktop.secrets
# A test that locks and unlocks this keyring itself reaches it through the bus named here.
if [ -n "${BRISEL_TEST_BUS_FILE:-}" ]; then
  printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" > "$BRISEL_TEST_BUS_FILE.tmp"
  mv "$BRISEL_TEST_BUS_FILE.tmp" "$BRISEL_TEST_BUS_FILE"
fi
exec "$@"
