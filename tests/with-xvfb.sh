#!/usr/bin/env bash
# Runs a command against a private, headless X server and stops the server afterwards.
#   tests/with-xvfb.sh <program> [args…]
# The server takes the first free display number (so parallel runs never share one),
# DISPLAY points at it for the program, a session bus of its own is there unless one was
# given, and the program's exit status is returned.
set -uo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 <program> [args...]" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "[with-xvfb] Xvfb is not installed; run scripts/setup" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 1
xvfb_pid=""
watchdog_pid=""
cleanup() {
  if [ -n "$watchdog_pid" ]; then kill "$watchdog_pid" 2>/dev/null; wait "$watchdog_pid" 2>/dev/null; fi
  if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill "$xvfb_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$xvfb_pid" 2>/dev/null && kill -9 "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server writes its display number to the pipe once it accepts connections.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# Should this script be killed outright (no trap runs), the server must not outlive it.
wrapper_pid=$$
( trap - EXIT TERM INT
  while kill -0 "$wrapper_pid" 2>/dev/null; do sleep 1; done
  kill "$xvfb_pid" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
watchdog_pid=$!
display=""
read -r -t 30 display <"$work/display"
if [ -z "$display" ]; then
  echo "[with-xvfb] Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

# Every desktop session has a session bus. Without one, libdbus starts one through dbus-launch's
# X11 autolaunch and reads the helper's output; that read once held a program's start for minutes.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  set -- dbus-run-session -- "$@"
fi
DISPLAY=":$display" XAUTHORITY=/dev/null "$@"
status=$?
exit "$status"
