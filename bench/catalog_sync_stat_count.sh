#!/usr/bin/env bash
# File-system questions of one `kestrune-cli sync` over N audio files with an existing N-row
# catalog: the stat-family system calls counted by strace -c -f, per file, with the wall time
# (min/median/max of 3 runs without strace), for this build and an anchor build side by side.
# The anchor is the console driver of another build of the program, e.g. the previous commit's.
#
#   bench/catalog_sync_stat_count.sh [N] [BUILD_DIR] [ANCHOR_BUILD_DIR]   (defaults: 50000 build)
set -euo pipefail
n=${1:-50000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
anchor=${3:-}
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }
clis=("$build/bin/kestrune-cli")
[ -n "$anchor" ] && clis+=("$anchor/bin/kestrune-cli")
for cli in "${clis[@]}"; do [ -x "$cli" ] || { echo "no $cli: build the console driver first" >&2; exit 1; }; done

work=$(mktemp -d /tmp/kestrune-sync-stat.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$root/bench/sync_world.sh"
make_sync_world "$work" "$n"
# The first run writes the N-row catalog that the measured runs read back.
"${clis[0]}" --base "$work/base" sync >/dev/null

stat_calls=newfstatat,statx,stat,lstat,fstat
echo "N = $n audio files, existing catalog of $n rows"
printf '%-10s %12s %10s %28s\n' build "stat calls" "per file" "wall s (min/median/max)"
declare -A per_file
label=this
for cli in "${clis[@]}"; do
  strace -c -f -e trace=$stat_calls -o "$work/strace.txt" "$cli" --base "$work/base" sync >/dev/null
  # glibc's fstat is newfstatat too; the calls column comes fourth with or without an errors column.
  calls=$(awk '$NF=="total"{print $4}' "$work/strace.txt")
  times=()
  for _ in 1 2 3; do
    times+=("$(/usr/bin/time -f '%e' "$cli" --base "$work/base" sync 2>&1 >/dev/null | tail -n 1)")
  done
  read -r tmin tmed tmax < <(printf '%s\n' "${times[@]}" | sort -n | paste -sd' ')
  per_file[$label]=$(awk "BEGIN{printf \"%.3f\", $calls/$n}")
  printf '%-10s %12s %10s %28s\n' "$label" "$calls" "${per_file[$label]}" "$tmin / $tmed / $tmax"
  label=anchor
done
if [ -n "$anchor" ]; then
  awk -v a="${per_file[this]}" -v b="${per_file[anchor]}" 'BEGIN{printf "stat calls, this / anchor: %.3f\n", (b > 0 ? a / b : 0)}'
fi
