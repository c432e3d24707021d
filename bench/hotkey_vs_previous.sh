#!/usr/bin/env bash
# The pedal's press-to-event latency and the idle hotkey thread's wake-ups, this build beside the
# hotkey_bench of an earlier commit (built in a temporary worktree), alternating in one run.
#   usage: bench/hotkey_vs_previous.sh REV [ROUNDS] [PRESSES] [IDLE_SECONDS]
# Needs DISPLAY; builds this tree's hotkey_bench into build/ when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: bench/hotkey_vs_previous.sh REV [ROUNDS] [PRESSES] [IDLE_SECONDS]}
rounds=${2:-5}
presses=${3:-200}
idle=${4:-20}
[ -n "${DISPLAY:-}" ] || { echo "hotkey_vs_previous needs DISPLAY" >&2; exit 2; }

ours="$root/build/bin/hotkey_bench"
[ -x "$ours" ] || cmake --build "$root/build" -j4 --target hotkey_bench >/dev/null

work=$(mktemp -d /tmp/kestrune-hotkey-prev.XXXXXX)
cleanup() {
  git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j4 --target hotkey_bench >/dev/null
theirs="$work/build/bin/hotkey_bench"
label=$(git -C "$root" rev-parse --short "$rev")

: >"$work/ours" ; : >"$work/theirs"
for i in $(seq 1 "$rounds"); do
  "$ours" --presses "$presses" --idle-seconds "$idle" 2>/dev/null | grep '^result ' >>"$work/ours"
  "$theirs" --presses "$presses" --idle-seconds "$idle" 2>/dev/null | grep '^result ' >>"$work/theirs"
done

# min/median/max of one field over the rounds.
stats() {
  sed -n "s/.*$2=\([-0-9.]*\).*/\1/p" "$1" | sort -g | awk '{ v[NR] = $1 } END {
    printf "%.3f %.3f %.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
echo "hotkey_bench, $rounds rounds of $presses presses and $idle s idle; min / median / max"
for field in median_ms wakeups_per_s cpu_percent; do
  read -r a1 a2 a3 <<<"$(stats "$work/ours" "$field")"
  read -r b1 b2 b3 <<<"$(stats "$work/theirs" "$field")"
  ratio=$(awk -v a="$a2" -v b="$b2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }')
  printf "  %-14s this tree %s / %s / %s   %s %s / %s / %s   ratio of medians %s\n" \
    "$field" "$a1" "$a2" "$a3" "$label" "$b1" "$b2" "$b3" "$ratio"
done
