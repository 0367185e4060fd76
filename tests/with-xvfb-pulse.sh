#!/usr/bin/env bash
# Runs a command against a private X server and a private sound server.
#   tests/with-xvfb-pulse.sh <program> [args…]
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/with-pulse.sh" "$here/with-xvfb.sh" "$@"
