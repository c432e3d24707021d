#!/usr/bin/env bash
# Runs audio_rest_bench on a private PulseAudio server with a null sink: engine-thread
# wake-ups between commands, Play after 10 s at rest to the first sound on the sink's monitor
# against paplay from cold, and Stop/Pause to silence; once on the engine's own PulseAudio
# output and once on SDL's pulseaudio driver, in the same run.
#   usage: bench/audio_rest_vs_paplay.sh [BUILD_DIR] [ROUNDS] [wav|mp3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/private_pulse.sh"
build=${1:-$root/build}
rounds=${2:-3}
type=${3:-wav}
ours="$build/bin/audio_rest_bench"
[ -x "$ours" ] || { echo "build $ours first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-audio-rest.XXXXXX)
cleanup() {
  stop_private_pulse
  rm -rf "$work"
}
trap cleanup EXIT

start_private_pulse "$work"

echo "== engine on its PulseAudio output"
env -u SDL_AUDIODRIVER "$ours" bench.monitor "$rounds" "$type"
echo "== engine on SDL's pulseaudio driver"
SDL_AUDIODRIVER=pulseaudio "$ours" bench.monitor "$rounds" "$type"
