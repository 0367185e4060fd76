#!/usr/bin/env bash
# Runs a command with a private D-Bus session and an unlocked GNOME Keyring (Secret Service)
# in a throw-away home; both end with the session.
#   tests/with-keyring.sh <program> [args…]
set -uo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "[with-keyring] $tool is not installed; run scripts/setup" >&2
    exit 1
  fi
done

if [ "${WITH_KEYRING_INNER:-}" != 1 ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX") || exit 1
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/runtime" && chmod 700 "$work/runtime"
  HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime" \
    WITH_KEYRING_INNER=1 dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
  exit $?
fi

# Inside the private session: the password creates and unlocks the login keyring.
eval "$(printf 'talvenor-test' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
"$@"
status=$?
# The daemon ends with the bus of dbus-run-session.
exit $status
