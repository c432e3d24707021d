#!/usr/bin/env bash
# Processor use of our engine and of the PulseAudio server together, side by side with
# anchors in one run, on a private server with a null sink:
#   at rest: audio_play_bench --rest (engine up, nothing playing) against the server alone;
#   playing: audio_play_bench --play of an MP3 against mpg123 playing the same file, and of
#   the same song as a 16-bit WAV against paplay playing that file.
# The engine runs on both of its outputs: its own PulseAudio one (SDL_AUDIODRIVER unset) and
# SDL's pulseaudio driver.
# Each figure is the share of one core over a window after a settling time, from the run time
# the kernel keeps for every thread of the program and of the server (schedstat, in ns);
# min/median/max over ROUNDS runs, and the ratio of medians.
# A playing window counts only when the track sounds for the whole of it: the song lasts the
# settling time, the window and a few seconds more, and the player must still be playing at
# the window's end (alive, its stream on the server and not corked), then end by itself no
# sooner than the song can play at its own speed and not much later. A window that fails is
# left out and said so.
# The null sink is loaded with NULL_SINK_ARGS (default none: the plain sink, which mixes as far
# ahead as a stream allows and so finds out a stream that runs dry; the check above then says
# so). norewinds=1 gives a sink that wakes itself far more often, which adds the same base to
# both sides and pulls every ratio towards 1.
#   usage: bench/audio_cpu_vs_mpg123.sh [BUILD_DIR] [ROUNDS] [WINDOW_SECONDS] [NULL_SINK_ARGS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/private_pulse.sh"
build=${1:-$root/build}
rounds=${2:-3}
window=${3:-10}
sink_args=${4-}
ours="$build/bin/audio_play_bench"
[ -x "$ours" ] || { echo "build $ours first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-audio-cpu.XXXXXX)
cleanup() {
  stop_private_pulse
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2086
start_private_pulse "$work" $sink_args
server=$(cat "$PULSE_RUNTIME_PATH/pid")

settle=4    # past the output's two-second linger
tail=6      # the song goes on this long after the window
length=$(python3 -c "print($settle + $window + $tail)")
sox -n -r 44100 -c 2 -b 16 "$work/song.wav" synth "$length" sine 440 vol 0.3
lame --quiet -b 192 "$work/song.wav" "$work/song.mp3"

unset SDL_AUDIODRIVER
echo "null sink: module-null-sink ${sink_args:-(no arguments)}; load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$server" "$rounds" "$window" "$ours" "$work/song.mp3" "$work/song.wav" "$settle" "$length" <<'EOF_PY'
import os, statistics, subprocess, sys, time

server, rounds, window, ours, mp3, wav, settle, length = (
    int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6],
    float(sys.argv[7]), float(sys.argv[8]))
early, late = 2.0, 5.0  # how much sooner or later than the song's length a player may end

def tree(pid):
    pids, i = [pid], 0
    while i < len(pids):
        try:
            for t in os.listdir(f"/proc/{pids[i]}/task"):
                with open(f"/proc/{pids[i]}/task/{t}/children") as f:
                    pids += [int(c) for c in f.read().split()]
        except OSError:
            pass
        i += 1
    return pids

def run_ns(pids):
    """Run time of every thread of the processes, by thread."""
    out = {}
    for p in pids:
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    out[(p, t)] = int(f.read().split()[0])
        except OSError:
            pass
    return out

def used(a, b):
    return sum(v - a.get(k, 0) for k, v in b.items())

def sounding_stream(pid):
    """Whether the server has an uncorked stream of this process (or one below it)."""
    pids = {str(p) for p in tree(pid)}
    text = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True, text=True).stdout
    for block in text.split("Sink Input #")[1:]:
        owner = corked = None
        for line in block.splitlines():
            line = line.strip()
            if line.startswith("Corked:"):
                corked = line.split(":", 1)[1].strip() == "yes"
            if line.startswith("application.process.id"):
                owner = line.split("=", 1)[1].strip().strip('"')
        if owner in pids and corked is False:
            return True
    return False

def share(argv, sdl=False, plays=False):
    """Percent of a core used by the child and by the server over the window, and why the
    window does not count (None when it does)."""
    env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio") if sdl else None
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env) if argv else None
    started = time.monotonic()
    time.sleep(settle)
    mine = tree(p.pid) if p else []
    c0, s0 = run_ns(mine), run_ns([server])
    t0 = time.monotonic()
    ended = None  # when the player was first seen gone (a wait that costs it nothing)
    while time.monotonic() < t0 + window:
        time.sleep(min(0.5, max(0.0, t0 + window - time.monotonic())))
        if p and ended is None and p.poll() is not None:
            ended = time.monotonic() - started
    c1, s1 = run_ns(mine), run_ns([server])
    wall = time.monotonic() - t0
    fault = None
    if plays:
        if ended is not None:
            fault = f"ended within {ended:.1f} s of its start, before its window closed"
        elif not sounding_stream(p.pid):
            fault = "no uncorked stream on the server at the window's end"
        else:
            try:
                p.wait(timeout=max(0.0, started + length + late - time.monotonic()))
                took = time.monotonic() - started
                if took < length - early:
                    fault = f"played the {length:.0f} s song in {took:.1f} s"
            except subprocess.TimeoutExpired:
                fault = f"still playing {length + late:.0f} s after the start of a {length:.0f} s song"
    if p and p.poll() is None:
        p.kill()
    if p:
        p.wait()
    return 100.0 * used(c0, c1) / 1e9 / wall, 100.0 * used(s0, s1) / 1e9 / wall, fault

def report(name, runs):
    good = [r for r in runs if r[2] is None]
    note = "" if len(good) == len(runs) else f"  ({len(runs) - len(good)} of {len(runs)} windows left out)"
    if not good:
        print(f"{name:34s} no window in which the track sounded throughout{note}")
        return None
    prog = [r[0] for r in good]
    serv = [r[1] for r in good]
    both = [r[0] + r[1] for r in good]
    f = lambda v: f"{min(v):6.3f} {statistics.median(v):6.3f} {max(v):6.3f}"
    print(f"{name:34s} program {f(prog)}  server {f(serv)}  together {f(both)}{note}")
    return statistics.median(both)

rest_secs = str(int(settle + window + 5))
cases = [
    ("server alone (anchor)", lambda: share(None)),
    ("engine at rest", lambda: share([ours, "--rest", rest_secs])),
    ("engine at rest, SDL output", lambda: share([ours, "--rest", rest_secs], sdl=True)),
    ("mpg123 playing MP3 (anchor)", lambda: share(["mpg123", "-q", "-o", "pulse", mp3], plays=True)),
    ("engine playing MP3", lambda: share([ours, "--play", mp3], plays=True)),
    ("engine playing MP3, SDL output", lambda: share([ours, "--play", mp3], sdl=True, plays=True)),
    ("paplay playing WAV (anchor)", lambda: share(["paplay", wav], plays=True)),
    ("engine playing WAV", lambda: share([ours, "--play", wav], plays=True)),
]
results = {name: [] for name, _ in cases}
for _ in range(rounds):
    for name, run in cases:
        r = run()
        results[name].append(r)
        if r[2]:
            print(f"  left out: {name}: {r[2]}", flush=True)
print(f"% of one core, min median max over {rounds} runs of {window:.0f} s "
      f"(load {' '.join(open('/proc/loadavg').read().split()[:3])})")
med = {name: report(name, runs) for name, runs in results.items()}

def ratio(a, b):
    return "n/a" if a is None or not b else f"{a / b:.2f}x"

anchor = med["server alone (anchor)"]
for suffix in ("", ", SDL output"):
    rest = med["engine at rest" + suffix]
    print(f"at rest{suffix}: engine+server {rest:.3f} % vs server alone {anchor:.3f} % "
          f"(goal: under 0.1 % together)")
for suffix in ("", ", SDL output"):
    r = ratio(med["engine playing MP3" + suffix], med["mpg123 playing MP3 (anchor)"])
    print(f"playing{suffix}: engine+server / mpg123+server = {r} (goal: at most 1.0x; 0.5x for our own output)")
r = ratio(med["engine playing WAV"], med["paplay playing WAV (anchor)"])
print(f"playing WAV: engine+server / paplay+server = {r} (goal: at most 1.5x)")
EOF_PY
