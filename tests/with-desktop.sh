#!/usr/bin/env bash
# Runs a command on a private desktop: a headless X server, a private D-Bus session and
# the accessibility bus on it, all stopped afterwards.
#   tests/with-desktop.sh <program> [args…]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${TALVENOR_DESKTOP_STAGE:-}" = "session" ]; then
  # Inside Xvfb and the D-Bus session: start the accessibility bus, then the program.
  launcher=/usr/libexec/at-spi-bus-launcher
  launcher_pid=""
  if [ -x "$launcher" ]; then
    "$launcher" --launch-immediately </dev/null >/dev/null 2>&1 &
    launcher_pid=$!
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
      sleep 0.05
    done
  fi
  unset TALVENOR_DESKTOP_STAGE
  "$@"
  status=$?
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null; wait "$launcher_pid" 2>/dev/null; fi
  exit "$status"
fi

if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "[with-desktop] dbus-run-session is not installed; run scripts/setup" >&2
  exit 1
fi
export TALVENOR_DESKTOP_STAGE=session
# With no session bus given, tests/with-xvfb.sh runs the session on a private one: the
# caller's own bus, if any, is never the test desktop's.
export DBUS_SESSION_BUS_ADDRESS=
exec "$here/with-xvfb.sh" "$here/with-desktop.sh" "$@"
