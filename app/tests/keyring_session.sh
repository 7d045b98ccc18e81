#!/bin/sh
# Runs a test program inside a private D-Bus session with its own
# gnome-keyring-daemon whose login collection is unlocked, in a fresh HOME.
# usage: keyring_session.sh PROGRAM [ARGS...]
set -eu
if [ -z "${ZORVIK_KEYRING_INNER:-}" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # Set before the bus starts, so that a keyring daemon the bus activates
  # sees the same home as the one started below.
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
    XDG_RUNTIME_DIR="$tmp/run" XDG_CACHE_HOME="$tmp/home/cache" ZORVIK_KEYRING_INNER=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
# The test collection's password on standard input: created and unlocked.
printf 'zorvik-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon answers once its collection is ready: wait for a probe to store.
i=0
until printf probe | secret-tool store --label=probe zorvik-probe ready 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -lt 100 ] || { echo "the test keyring did not come up" >&2; exit 1; }
  sleep 0.1
done
secret-tool clear zorvik-probe ready
"$@"
