#!/bin/sh
# run_keyring_tests.sh TEST-EXECUTABLE
#
# Runs the keyring suite against a real Secret Service: a private session bus
# (dbus-run-session) and a gnome-keyring unlocked with a throw-away password,
# all state in a temporary HOME removed afterwards. A missing program fails
# the test: it must never pass without having run.
set -eu
exe=$1
for program in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "cli_keyring: $program not found (install the dbus and gnome-keyring packages)" >&2
    exit 1
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export TAVREL_KEYRING_SESSION=1 EXE="$exe"
# The daemon leaves with the session bus when dbus-run-session ends.
dbus-run-session -- sh -c '
  printf "throw-away" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$EXE" --gtest_filter="KeyringTest.*"
'
