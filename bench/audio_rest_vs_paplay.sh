#!/usr/bin/env bash
# Runs audio_rest_bench on a private PulseAudio server with a null sink: engine-thread
# wake-ups between commands, Play after 10 s at rest to the first sound on the sink's monitor
# against paplay from cold, and Stop/Pause to silence; once on the engine's own PulseAudio
# output and once on SDL's pulseaudio driver, in the same run.
#   usage: bench/audio_rest_vs_paplay.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
ours="$build/bin/audio_rest_bench"
[ -x "$ours" ] || { echo "build $ours first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-audio-rest.XXXXXX)
cleanup() {
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse-state"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --enable-memfd=no --use-pid-file=yes \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
  -L "module-null-sink sink_name=bench" >"$work/pulse.log" 2>&1
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink bench

echo "== engine on its PulseAudio output"
env -u SDL_AUDIODRIVER "$ours" bench.monitor "$rounds"
echo "== engine on SDL's pulseaudio driver"
SDL_AUDIODRIVER=pulseaudio "$ours" bench.monitor "$rounds"
