#!/usr/bin/env bash
# Runs one test program against a private, headless PulseAudio and stops it afterwards.
#   tests/with-pulse.sh <test-binary> [args...]
# The server gets its own runtime folder and home, so parallel runs never meet. It offers:
#   - a null sink (the default output),
#   - a pipe source at 48 kHz mono float (the default input; the server makes its FIFO) that the test feeds at
#     real-time pace: a pipe source posts only what is written, so an unfed one stays silent,
#   - a remapped source over the pipe at 44.1 kHz stereo (a second, ordinary input with its own format; it hears
#     whatever the pipe is fed). A null sink's monitor would do, but an idle one posts nothing on a loaded machine.
# The test learns the names from TALVENOR_TEST_* variables.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <test-binary> [args...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-pulse.XXXXXX")
server_pid=""
guard_pid=""
cleanup() {
  if [ -n "$guard_pid" ]; then kill "$guard_pid" 2>/dev/null || true; wait "$guard_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${TALVENOR_KEEP_PULSE_DIR:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/runtime" "$dir/home" "$dir/config"
chmod 700 "$dir" "$dir/runtime"

export HOME="$dir/home"
export XDG_RUNTIME_DIR="$dir/runtime"
export XDG_CONFIG_HOME="$dir/config"
export PULSE_RUNTIME_PATH="$dir/runtime/pulse"
export PULSE_STATE_PATH="$dir/state"
export PULSE_SERVER="unix:$dir/native"
# Clients must never start a server of their own.
echo "autospawn = no" > "$dir/client.conf"
export PULSE_CLIENTCONFIG="$dir/client.conf"
unset PULSE_SINK PULSE_SOURCE

cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=talvenor_test_speakers sink_properties=device.description=Speakers
load-module module-pipe-source source_name=talvenor_test_pipe file=$dir/mic.fifo format=float32le rate=48000 channels=1 source_properties="device.description='Pipe Microphone'"
load-module module-remap-source source_name=talvenor_test_remap master=talvenor_test_pipe rate=44100 channels=2 source_properties="device.description='Remapped Microphone'"
set-default-sink talvenor_test_speakers
set-default-source talvenor_test_pipe
PA

# Clients' audio goes through the socket; TALVENOR_PULSE_SHM=yes keeps the server's stock shared
# memory instead (the benchmarks measure a desktop's server that way).
disable_shm=yes
[ "${TALVENOR_PULSE_SHM:-}" = yes ] && disable_shm=no
# As root the server warns but runs; --system=no keeps it a per-user instance.
pulseaudio -n -F "$dir/server.pa" --daemonize=no --system=no --disallow-exit --exit-idle-time=-1 \
  --use-pid-file=no --realtime=no --high-priority=no --disable-shm=$disable_shm \
  --log-target=file:"$dir/server.log" --log-level=notice &
server_pid=$!
# Should this script be killed outright, the server must not outlive it.
( while kill -0 $$ 2>/dev/null; do sleep 1; done; kill -9 "$server_pid" 2>/dev/null ) &
guard_pid=$!

ready=""
for _ in $(seq 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-pulse: the sound server did not come up" >&2
  cat "$dir/server.log" >&2 || true
  exit 1
fi

export TALVENOR_TEST_PIPE_FIFO="$dir/mic.fifo"
export TALVENOR_TEST_PULSE_PID="$server_pid"
export TALVENOR_TEST_PIPE_SOURCE=talvenor_test_pipe
export TALVENOR_TEST_REMAP_SOURCE=talvenor_test_remap
export TALVENOR_TEST_SINK=talvenor_test_speakers
if [ "$disable_shm" = no ]; then export TALVENOR_TEST_PULSE_SHM=yes; else export TALVENOR_TEST_PULSE_SHM=no; fi

status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "with-pulse: test failed ($status); server log:" >&2
  tail -n 40 "$dir/server.log" >&2 || true
fi
exit "$status"
