#!/usr/bin/env bash
# The MP3 frame scan of this tree beside that of an earlier commit, on the same files in one run:
# mp3_scan_vs_random writes them (the shapes made to cost the scan most, its anchors and usual
# lame MP3s), then this build's and the earlier commit's (this tree's bench program, built in a
# temporary worktree against that commit's core) time them in alternating rounds. For each file:
# the decoder's open (as the engine does for `start` and `next`) and the scan alone, min/median/max
# in ms for both, and the ratio of the medians.
#   usage: bench/mp3_scan_vs_previous.sh REV [ROUNDS] [ROUNDS_OF_REV]
# ROUNDS (default 15) for this tree; ROUNDS_OF_REV (default ROUNDS) for REV, where each round of
# a commit without a bound on the free-format search takes seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: bench/mp3_scan_vs_previous.sh REV [ROUNDS] [ROUNDS_OF_REV]}
rounds=${2:-15}
rounds_rev=${3:-$rounds}

ours="$root/build/bin/mp3_scan_vs_random"
[ -x "$ours" ] || cmake --build "$root/build" -j4 --target mp3_scan_vs_random >/dev/null

work=$(mktemp -d /tmp/kestrune-mp3-scan-prev.XXXXXX)
cleanup() {
  git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
# The bench program and the shapes it writes are this tree's; the core it opens and scans with
# is the earlier commit's.
cp "$root/bench/mp3_scan_vs_random.cpp" "$work/src/bench/"
cp "$root/libs/test_support/include/kestrune/test_support/mp3_lookalikes.hpp" \
  "$work/src/libs/test_support/include/kestrune/test_support/"
if ! grep -q mp3_scan_vs_random "$work/src/bench/CMakeLists.txt"; then
  cat >>"$work/src/bench/CMakeLists.txt" <<'EOF'
add_executable(mp3_scan_vs_random mp3_scan_vs_random.cpp)
target_link_libraries(mp3_scan_vs_random PRIVATE kestrune_core kestrune_test_support Threads::Threads)
target_include_directories(mp3_scan_vs_random PRIVATE ${CMAKE_SOURCE_DIR}/libs/kestrune_core/src)
EOF
fi
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/build" -j4 --target mp3_scan_vs_random >/dev/null
theirs="$work/build/bin/mp3_scan_vs_random"
label=$(git -C "$root" rev-parse --short "$rev")

"$ours" --write "$work/files"
# Every file read once first, so that the page cache holds them all.
"$ours" --time "$work/files" 1 >/dev/null
: >"$work/ours"
: >"$work/theirs"
for i in $(seq 1 "$(( rounds > rounds_rev ? rounds : rounds_rev ))"); do
  if [ "$i" -le "$rounds" ]; then "$ours" --time "$work/files" 1 >>"$work/ours"; fi
  if [ "$i" -le "$rounds_rev" ]; then "$theirs" --time "$work/files" 1 >>"$work/theirs"; fi
done

echo "MP3 frame scan, this tree ($rounds rounds) beside $label ($rounds_rev rounds); ms, min / median / max"
python3 - "$work/ours" "$work/theirs" "$label" <<'EOF_PY'
import re, statistics, sys
def load(path):
    out = {}
    for line in open(path):
        fields = dict(re.findall(r'(\w+)=(\S+)', line))
        out.setdefault(fields['file'], []).append(fields)
    return out
ours, theirs, label = load(sys.argv[1]), load(sys.argv[2]), sys.argv[3]
def spread(rows, key):
    v = [float(r[key]) for r in rows]
    return min(v), statistics.median(v), max(v)
def outcome(rows):
    r = rows[-1]
    return ('opens' if r['opened'] == '1' else 'fails') + (', run' if r['found'] == '1' else ', no run')
for key, title in (('open_ms', 'open (as the engine does)'), ('scan_ms', 'scan alone')):
    print(f'  {title}')
    print(f'    {"file":50} {"this tree":>28} {label:>28}   ratio of medians')
    for name in ours:
        a, b = spread(ours[name], key), spread(theirs[name], key)
        ratio = a[1] / b[1] if b[1] > 0 else float('nan')
        same = '' if outcome(ours[name]) == outcome(theirs[name]) else \
            f'   this tree {outcome(ours[name])}, {label} {outcome(theirs[name])}'
        print(f'    {name:50} {a[0]:8.3f} {a[1]:8.3f} {a[2]:9.3f}  {b[0]:8.3f} {b[1]:8.3f} {b[2]:9.3f}   {ratio:7.3f}{same}')
EOF_PY
