#!/usr/bin/env bash
# Whole-process start-to-sound times: our engine (audio_play_bench --play), mpg123 and
# sox's play, each starting the same 3-minute MP3 and WAV on a PulseAudio null sink.
# The time runs from launching the process to the first non-silent sample that the sink's
# monitor delivers; the monitor's own delay is in every figure alike.
#   usage: bench/audio_play_vs_players.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/private_pulse.sh"
build=${1:-$root/build}
rounds=${2:-5}
ours="$build/bin/audio_play_bench"
[ -x "$ours" ] || { echo "build $ours first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-audio-players.XXXXXX)
started_pulse=""
cleanup() {
  if [ -n "$started_pulse" ]; then stop_private_pulse; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A private server with a null sink, unless one was handed to us.
sink=${KESTRUNE_BENCH_SINK:-}
if [ -z "${PULSE_SERVER:-}" ]; then
  start_private_pulse "$work"
  started_pulse=1
  sink=bench
fi
sink=${sink:-ci}
pactl set-default-sink "$sink"

sox -n -r 44100 -c 2 -b 16 "$work/song.wav" synth 180 sine 440 vol 0.3 dcshift 0.5
lame --quiet -b 192 "$work/song.wav" "$work/song.mp3"

export SDL_AUDIODRIVER=pulseaudio
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$root/bench" python3 - "$sink" "$rounds" "$ours" "$work/song.mp3" "$work/song.wav" <<'EOF'
import statistics, sys

from first_sound import start_to_sound

sink, rounds, ours, mp3, wav = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
players = {
    "kestrune engine": lambda f: [ours, "--play", f],
    "mpg123": lambda f: ["mpg123", "-q", "-o", "pulse", f],
    "sox play": lambda f: ["play", "-q", f],
}

print(f"{'player':<18}{'file':<6}{'median ms':>10}{'min ms':>9}{'max ms':>9}")
for name, make in players.items():
    for label, f in (("mp3", mp3), ("wav", wav)):
        times = [t for t in (start_to_sound(make(f), sink + ".monitor") for _ in range(rounds)) if t is not None]
        if not times:
            print(f"{name:<18}{label:<6}{'no sound':>10}")
            continue
        ms = [t * 1000 for t in times]
        print(f"{name:<18}{label:<6}{statistics.median(ms):>10.1f}{min(ms):>9.1f}{max(ms):>9.1f}")
EOF
