#!/usr/bin/env bash
# Catalog read and re-sync of this build beside those of an earlier commit (built in a temporary
# worktree with the same preset), alternating in one run on the same files:
# - read: load_catalog of an N-row, 8-column workbook in a fresh process (`catalog_load_bench
#   --load`, the time of the load itself);
# - sync: `kestrune-cli sync` over N audio files with the existing N-row catalog (wall time and
#   processor time, user and system, of the whole process: on a busy machine the second moves
#   less).
# Prints min/median/max over ROUNDS rounds (each side first in every other round) and the ratio
# of the medians (this tree / REV).
#   usage: bench/catalog_vs_previous.sh REV [ROUNDS] [N]      (defaults: 7 rounds, 50000)
# Brings this tree's catalog_load_bench and kestrune-cli in build/ up to date first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:?usage: bench/catalog_vs_previous.sh REV [ROUNDS] [N]}
rounds=${2:-7}
n=${3:-50000}

cmake --build "$root/build" -j4 --target catalog_load_bench kestrune-cli >/dev/null

work=$(mktemp -d /tmp/kestrune-catalog-prev.XXXXXX)
cleanup() {
  git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
(cd "$work/src" && cmake --preset ci >/dev/null)
cmake --build "$work/src/build" -j4 --target catalog_load_bench kestrune-cli >/dev/null
label=$(git -C "$root" rev-parse --short "$rev")
declare -A bin=([this]="$root/build/bin" [$label]="$work/src/build/bin")

. "$root/bench/sync_world.sh"
make_sync_world "$work/world" "$n"
"${bin[this]}/kestrune-cli" --base "$work/world/base" sync >/dev/null  # the N-row catalog the rounds read
"${bin[this]}/catalog_load_bench" --write-workbook "$work/book.xlsx" "$n"

# The load's own milliseconds; the sync's wall and processor milliseconds.
read_ms() { "$1/catalog_load_bench" --load "$work/book.xlsx" | sed -n 's/.* rows, \([0-9.]*\) ms.*/\1/p'; }
sync_ms() {  # appends the wall and the processor milliseconds
  /usr/bin/time -f '%e %U %S' -o "$work/t" "$1/kestrune-cli" --base "$work/world/base" sync >/dev/null
  read -r wall user sys <"$work/t"
  awk -v w="$wall" 'BEGIN { printf "%.0f\n", w * 1000 }' >>"$work/sync.$2"
  awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f\n", (u + s) * 1000 }' >>"$work/sync_cpu.$2"
}
for side in this "$label"; do : >"$work/read.$side"; : >"$work/sync.$side"; : >"$work/sync_cpu.$side"; done
for ((i = 1; i <= rounds; i++)); do
  order=(this "$label")
  ((i % 2)) || order=("$label" this)  # each goes first in every other round
  for side in "${order[@]}"; do
    read_ms "${bin[$side]}" >>"$work/read.$side"
    sync_ms "${bin[$side]}" "$side"
  done
done

stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.1f %.1f %.1f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
echo "N = $n rows / audio files, $rounds alternating rounds, load $(cut -d' ' -f1 /proc/loadavg); ms min / median / max"
for what in read sync sync_cpu; do
  read -r a1 a2 a3 <<<"$(stats "$work/$what.this")"
  read -r b1 b2 b3 <<<"$(stats "$work/$what.$label")"
  printf "  %-8s this tree %s / %s / %s   %s %s / %s / %s   ratio of medians %s\n" "$what" "$a1" "$a2" "$a3" \
    "$label" "$b1" "$b2" "$b3" "$(awk -v a="$a2" -v b="$b2" 'BEGIN { printf "%.3f", a / b }')"
done
