#!/usr/bin/env bash
# First sound: this build's engine (audio_play_bench --play) beside the audio_play_bench of an
# earlier commit (built in a temporary worktree), alternating in one run, each starting the same
# 3-minute MP3 and WAV on a private PulseAudio null sink, through our PulseAudio output and
# through SDL's pulseaudio driver. The time runs from launching the process to the first
# non-silent sample that the sink's monitor delivers; the monitor's own delay is in every
# figure alike.
#   usage: bench/audio_play_vs_previous.sh REV [ROUNDS]
# Builds this tree's audio_play_bench into build/ when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/private_pulse.sh"
rev=${1:?usage: bench/audio_play_vs_previous.sh REV [ROUNDS]}
rounds=${2:-9}

ours="$root/build/bin/audio_play_bench"
[ -x "$ours" ] || cmake --build "$root/build" -j4 --target audio_play_bench >/dev/null

work=$(mktemp -d /tmp/kestrune-play-prev.XXXXXX)
started_pulse=""
cleanup() {
  if [ -n "$started_pulse" ]; then stop_private_pulse; fi
  git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j4 --target audio_play_bench >/dev/null
theirs="$work/build/bin/audio_play_bench"
label=$(git -C "$root" rev-parse --short "$rev")

started_pulse=1
start_private_pulse "$work"
sox -n -r 44100 -c 2 -b 16 "$work/song.wav" synth 180 sine 440 vol 0.3 dcshift 0.5
lame --quiet -b 192 "$work/song.wav" "$work/song.mp3"

PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$root/bench" python3 - "$rounds" "$ours" "$theirs" "$label" "$work/song.mp3" "$work/song.wav" <<'EOF'
import os, statistics, sys

from first_sound import start_to_sound

rounds, ours, theirs, label, mp3, wav = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]

outputs = {"PulseAudio output": None, "SDL pulseaudio": "pulseaudio"}
print(f"first sound, {rounds} rounds alternating; ms min / median / max")
for out_name, driver in outputs.items():
    env = dict(os.environ)
    env.pop("SDL_AUDIODRIVER", None)
    if driver:
        env["SDL_AUDIODRIVER"] = driver
    for file_label, f in (("mp3", mp3), ("wav", wav)):
        times = {"this tree": [], label: []}
        for _ in range(rounds):
            for name, binary in (("this tree", ours), (label, theirs)):
                t = start_to_sound([binary, "--play", f], "bench.monitor", env)
                if t is not None:
                    times[name].append(t * 1000)
        cells = []
        for name in times:
            ms = times[name]
            cells.append(f"{name} {min(ms):.1f} / {statistics.median(ms):.1f} / {max(ms):.1f}"
                         if ms else f"{name} no sound")
        a, b = times["this tree"], times[label]
        ratio = f"{statistics.median(a) / statistics.median(b):.3f}" if a and b else "n/a"
        print(f"  {out_name:<18}{file_label:<5}{cells[0]:<36}{cells[1]:<36}ratio of medians {ratio}")
EOF
