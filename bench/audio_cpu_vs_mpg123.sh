#!/usr/bin/env bash
# Processor use of our engine and of the PulseAudio server together, side by side with
# anchors in one run, on a private server with a null sink:
#   at rest: audio_play_bench --rest (engine up, nothing playing) against the server alone;
#   playing: audio_play_bench --play of a 3-minute MP3 against mpg123 playing the same file,
#   and of the same song as a 16-bit WAV against paplay playing that file.
# The engine runs on both of its outputs: its own PulseAudio one (SDL_AUDIODRIVER unset) and
# SDL's pulseaudio driver.
# Each figure is the share of one core over a window after a settling time, from the
# processes' own tick counts; min/median/max over ROUNDS runs, and the ratio of medians.
#   usage: bench/audio_cpu_vs_mpg123.sh [BUILD_DIR] [ROUNDS] [WINDOW_SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/private_pulse.sh"
build=${1:-$root/build}
rounds=${2:-3}
window=${3:-10}
ours="$build/bin/audio_play_bench"
[ -x "$ours" ] || { echo "build $ours first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-audio-cpu.XXXXXX)
cleanup() {
  stop_private_pulse
  rm -rf "$work"
}
trap cleanup EXIT

start_private_pulse "$work"
server=$(cat "$PULSE_RUNTIME_PATH/pid")

sox -n -r 44100 -c 2 -b 16 "$work/song.wav" synth 180 sine 440 vol 0.3
lame --quiet -b 192 "$work/song.wav" "$work/song.mp3"

unset SDL_AUDIODRIVER
python3 - "$server" "$rounds" "$window" "$ours" "$work/song.mp3" "$work/song.wav" <<'EOF'
import os, statistics, subprocess, sys, time

server, rounds, window, ours, mp3, wav = (int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]),
                                          sys.argv[4], sys.argv[5], sys.argv[6])
hz = os.sysconf("SC_CLK_TCK")
settle = 4.0  # past the output's two-second linger

def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime

def share(argv, sdl=False):
    """Percent of a core used by the child and by the server over the window."""
    env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio") if sdl else None
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env) if argv else None
    time.sleep(settle)
    c0 = ticks(p.pid) if p else 0
    s0 = ticks(server)
    t0 = time.monotonic()
    time.sleep(window)
    c1 = ticks(p.pid) if p else 0
    s1 = ticks(server)
    wall = time.monotonic() - t0
    if p:
        p.kill()
        p.wait()
    return 100.0 * (c1 - c0) / hz / wall, 100.0 * (s1 - s0) / hz / wall

def report(name, runs):
    prog = [r[0] for r in runs]
    serv = [r[1] for r in runs]
    both = [a + b for a, b in runs]
    f = lambda v: f"{min(v):6.3f} {statistics.median(v):6.3f} {max(v):6.3f}"
    print(f"{name:34s} program {f(prog)}  server {f(serv)}  together {f(both)}")
    return statistics.median(both)

rest_secs = str(int(settle + window + 5))
cases = [
    ("server alone (anchor)", lambda: share(None)),
    ("engine at rest", lambda: share([ours, "--rest", rest_secs])),
    ("engine at rest, SDL output", lambda: share([ours, "--rest", rest_secs], sdl=True)),
    ("mpg123 playing MP3 (anchor)", lambda: share(["mpg123", "-q", "-o", "pulse", mp3])),
    ("engine playing MP3", lambda: share([ours, "--play", mp3])),
    ("engine playing MP3, SDL output", lambda: share([ours, "--play", mp3], sdl=True)),
    ("paplay playing WAV (anchor)", lambda: share(["paplay", wav])),
    ("engine playing WAV", lambda: share([ours, "--play", wav])),
]
results = {name: [] for name, _ in cases}
for _ in range(rounds):
    for name, run in cases:
        results[name].append(run())
print(f"% of one core, min median max over {rounds} runs of {window:.0f} s")
med = {name: report(name, runs) for name, runs in results.items()}
anchor = med["server alone (anchor)"]
for suffix in ("", ", SDL output"):
    rest = med["engine at rest" + suffix]
    print(f"at rest{suffix}: engine+server {rest:.3f} % vs server alone {anchor:.3f} % "
          f"(goal: under 0.1 % together)")
for suffix in ("", ", SDL output"):
    ratio = med["engine playing MP3" + suffix] / max(med["mpg123 playing MP3 (anchor)"], 1e-9)
    print(f"playing{suffix}: engine+server / mpg123+server = {ratio:.2f}x (goal: at most 1.0x; 0.5x for our own output)")
ratio = med["engine playing WAV"] / max(med["paplay playing WAV (anchor)"], 1e-9)
print(f"playing WAV: engine+server / paplay+server = {ratio:.2f}x (goal: at most 1.5x)")
EOF
