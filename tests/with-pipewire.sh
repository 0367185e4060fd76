#!/usr/bin/env bash
# Runs one test program against a private PipeWire graph and stops it afterwards.
#   tests/with-pipewire.sh <test-binary> [args...]
# The graph is PipeWire with its session manager (WirePlumber) and its Pulse server
# (pipewire-pulse), on a runtime folder, home and session bus of its own, so parallel runs
# never meet and the user's own sound server is never touched. It offers:
#   - a null sink "Speakers" (the default output),
#   - a virtual source "Desk Microphone" (the default input; whatever is played into it is
#     what it records),
# and tells the test their names through TALVENOR_TEST_* variables.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <test-binary> [args...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-pipewire.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${TALVENOR_KEEP_PIPEWIRE_DIR:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/runtime" "$dir/home" "$dir/config" "$dir/state"
chmod 700 "$dir" "$dir/runtime"
export HOME="$dir/home"
export XDG_RUNTIME_DIR="$dir/runtime"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_SINK PULSE_SOURCE PIPEWIRE_RUNTIME_DIR
echo "autospawn = no" > "$dir/client.conf"
export PULSE_CLIENTCONFIG="$dir/client.conf"
# The test graph has no hardware: no ALSA, Bluetooth or camera monitors in the session manager.
mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
cat > "$dir/config/wireplumber/main.lua.d/90-talvenor-test.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor = v4l2_monitor or {}
v4l2_monitor.enabled = false
libcamera_monitor = libcamera_monitor or {}
libcamera_monitor.enabled = false
LUA
cat > "$dir/config/wireplumber/bluetooth.lua.d/90-talvenor-test.lua" <<'LUA'
bluez_monitor = bluez_monitor or {}
bluez_monitor.enabled = false
LUA

# A session bus of its own: the session manager and the Pulse server look for one.
dbus_address=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$dir/dbus.pid" </dev/null)
pids+=("$(cat "$dir/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$dbus_address"

start() { # name, command...
  local name=$1; shift
  "$@" >"$dir/$name.log" 2>&1 &
  pids+=("$!")
}
start pipewire pipewire
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
start wireplumber wireplumber
start pipewire-pulse pipewire-pulse
# Should this script be killed outright, the servers must not outlive it.
( while kill -0 $$ 2>/dev/null; do sleep 1; done; kill -9 "${pids[@]}" 2>/dev/null ) &
guard=$!

ready=""
for _ in $(seq 150); do
  if pactl info >/dev/null 2>&1 && pw-cli info 0 >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-pipewire: the graph did not come up" >&2
  tail -n 20 "$dir"/*.log >&2 || true
  kill "$guard" 2>/dev/null || true
  exit 1
fi

# Under load the Pulse server can answer before the session manager is ready, and then
# refuses a module with "Not supported": a node is made again until it shows up.
node() { # kind (sinks|sources), name, load-module arguments...
  local kind=$1 name=$2; shift 2
  local attempt
  there() { pactl list short "$kind" 2>/dev/null | cut -f2 | grep -qx "$name"; }
  for attempt in $(seq 15); do
    there && return 0
    if pactl load-module "$@" >/dev/null 2>&1; then
      for _ in $(seq 30); do there && return 0; sleep 0.1; done
    else
      sleep 0.3
    fi
  done
  echo "with-pipewire: could not make $name" >&2
  tail -n 20 "$dir"/*.log >&2 || true
  kill "$guard" 2>/dev/null || true
  exit 1
}
settle() { # command...: retried like the nodes above
  for _ in $(seq 25); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  "$@"
}
node sinks talvenor_test_speakers module-null-sink sink_name=talvenor_test_speakers \
  sink_properties=device.description=Speakers
node sources talvenor_test_desk module-null-sink sink_name=talvenor_test_desk media.class=Audio/Source/Virtual \
  channels=1 rate=48000 sink_properties=device.description=Desk-Microphone
settle pactl set-default-sink talvenor_test_speakers
settle pactl set-default-source talvenor_test_desk

export TALVENOR_TEST_SINK=talvenor_test_speakers
export TALVENOR_TEST_PHYSICAL_SOURCE=talvenor_test_desk
export TALVENOR_TEST_PIPEWIRE_DIR="$dir"

status=0
"$@" || status=$?
kill "$guard" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "with-pipewire: test failed ($status); server logs:" >&2
  tail -n 20 "$dir"/*.log >&2 || true
fi
exit "$status"
