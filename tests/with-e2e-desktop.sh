#!/usr/bin/env bash
# Runs a command on a whole private desktop, as the end-to-end tests need it: a sound server
# whose default input is a pipe (tests/with-pulse.sh), a headless X server with a D-Bus
# session and the accessibility bus (tests/with-desktop.sh), and an unlocked GNOME Keyring
# in a throw-away home. Everything ends with the command.
#   tests/with-e2e-desktop.sh <program> [args…]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$#" -lt 1 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi

if [ "${TALVENOR_E2E_STAGE:-}" = "keyring" ]; then
  unset TALVENOR_E2E_STAGE
  if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "[with-e2e-desktop] gnome-keyring-daemon is not installed; run scripts/setup" >&2
    exit 1
  fi
  # with-pulse.sh gave this run its own home; the keyring lives there.
  export XDG_DATA_HOME="$HOME/.local/share"
  mkdir -p "$XDG_DATA_HOME"
  # A recognisable password: the log sweep checks that no output of the program holds it.
  export TALVENOR_TEST_KEYRING_PASSWORD="e2e-keyring-pw-Hq3vN8cY"
  eval "$(printf '%s' "$TALVENOR_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  # A user who dictates into other programs has the desktop's accessibility switched on.
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1 || true
  exec "$@"
fi

export TALVENOR_E2E_STAGE=keyring
exec "$here/with-pulse.sh" "$here/with-desktop.sh" "$0" "$@"
