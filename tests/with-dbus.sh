#!/usr/bin/env bash
# Runs one test program on a private D-Bus session bus of its own, stopped afterwards.
#   tests/with-dbus.sh <test-binary> [args...]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <test-binary> [args...]" >&2
  exit 2
fi
exec dbus-run-session -- "$@"
