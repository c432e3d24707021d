#!/usr/bin/env bash
# Whole-process re-sync: `kestrune-cli sync` over N audio files with an existing N-row catalog,
# beside two anchors in alternating rounds: the same re-sync written with openpyxl (read-only
# load, the same matching, a write-only save), and LibreOffice headless converting the workbook to
# CSV (what a musician's spreadsheet program needs just to open it). Prints wall time and peak
# RSS, min/median/max over RUNS rounds, and the ratios of the medians. Goal: peak RSS at or below
# openpyxl's.
#
#   bench/catalog_sync_vs_libreoffice.sh [N] [BUILD_DIR] [RUNS]     (defaults: 50000 build 3)
set -euo pipefail
n=${1:-50000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
runs=${3:-3}
cli="$build/bin/kestrune-cli"
[ -x "$cli" ] || { echo "no $cli: build the console driver first" >&2; exit 1; }
command -v soffice >/dev/null || { echo "soffice is not installed" >&2; exit 1; }
python=/usr/bin/python3
"$python" -c 'import openpyxl' 2>/dev/null || { echo "python3-openpyxl is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-sync-vs-lo.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$root/bench/sync_world.sh"
make_sync_world "$work" "$n"
mkdir -p "$work/csv"

# The first run writes the N-row catalog that the timed runs read back.
"$cli" --base "$work/base" sync >/dev/null
workbook="$audio/catalogs/总歌单.xlsx"

# What the sync does, in the plainest openpyxl: old rows by canonical path and by title, the
# folder's MP3/WAV files in natural order, the hand-made columns carried over, saved beside.
openpyxl_sync='
import os, re, sys, openpyxl
catalog, folder, out = sys.argv[1:4]
book = openpyxl.load_workbook(catalog, read_only=True)
rows = book.worksheets[0].iter_rows(values_only=True)
headers = next(rows)
old = [dict(zip(headers, r)) for r in rows]
book.close()
old = [r for r in old if r.get("歌曲ID") and r.get("素材路径")]
by_path = {os.path.realpath(str(r["素材路径"])): r for r in old}
by_title = {r.get("歌名"): r for r in old}
def natural(name):
    stem = name.rsplit(".", 1)[0]
    return [(0, int(t), "") if t.isdigit() else (1, 0, t.lower()) for t in re.split(r"(\d+)", stem)], stem
names = sorted((e.name for e in os.scandir(folder)
                if e.is_file() and e.name.lower().endswith((".mp3", ".wav"))), key=natural)
new = openpyxl.Workbook(write_only=True)
sheet = new.create_sheet("总歌单")
sheet.append(list(headers))
for i, name in enumerate(names, 1):
    path = os.path.join(folder, name)
    stem = name.rsplit(".", 1)[0]
    o = by_path.get(os.path.realpath(path)) or by_title.get(stem) or {}
    sheet.append(["T%03d" % i, o.get("歌名") or stem, o.get("英文名"), path, o.get("BPM"), o.get("调"),
                  o.get("演出序号"), o.get("备注")])
new.save(out + ".tmp")
os.replace(out + ".tmp", out)
print(len(names), "rows")'

profile="file://$work/lo-profile"
filter='csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'
soffice "-env:UserInstallation=$profile" --headless --norestore --convert-to "$filter" --outdir "$work/csv" \
  "$workbook" >/dev/null 2>&1 || true  # the profile is made once, outside the rounds

measure() {  # label, command...: appends "seconds KiB" to $work/<label>
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >/dev/null 2>&1 || { echo "$label failed" >&2; exit 1; }
  cat "$work/t" >>"$work/$label"
}
echo "N = $n audio files, existing catalog of $n rows, $runs alternating rounds, load $(cut -d' ' -f1 /proc/loadavg)"
for ((i = 1; i <= runs; i++)); do
  measure ours "$cli" --base "$work/base" sync
  measure openpyxl "$python" -c "$openpyxl_sync" "$workbook" "$audio" "$work/openpyxl.xlsx"
  measure libreoffice soffice "-env:UserInstallation=$profile" --headless --norestore --convert-to "$filter" \
    --outdir "$work/csv" "$workbook"
done
rows=$(($(wc -l <"$work/csv/总歌单-总歌单.csv") - 1))
[ "$rows" -eq "$n" ] || { echo "LibreOffice read back $rows rows, not $n" >&2; exit 1; }
openpyxl_rows=$("$python" -c 'import sys, openpyxl; print(sum(1 for _ in openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0].iter_rows()) - 1)' "$work/openpyxl.xlsx")
[ "$openpyxl_rows" -eq "$n" ] || { echo "openpyxl wrote $openpyxl_rows rows, not $n" >&2; exit 1; }

spread() { sort -g | awk '{v[NR]=$1} END {printf "%s / %s / %s", v[1], v[int((NR+1)/2)], v[NR]}'; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for label in ours openpyxl libreoffice; do
  printf '%-12s wall s %s   peak RSS MiB %s\n' "$label" "$(cut -d' ' -f1 "$work/$label" | spread)" \
    "$(cut -d' ' -f2 "$work/$label" | awk '{printf "%.1f\n", $1 / 1024}' | spread)"
done
for anchor in openpyxl libreoffice; do
  printf 'ours / %-11s time %.2fx, peak RSS %.2fx\n' "$anchor" \
    "$(echo "$(cut -d' ' -f1 "$work/ours" | median) / $(cut -d' ' -f1 "$work/$anchor" | median)" | bc -l)" \
    "$(echo "$(cut -d' ' -f2 "$work/ours" | median) / $(cut -d' ' -f2 "$work/$anchor" | median)" | bc -l)"
done
echo "goal: peak RSS at or below openpyxl's (ratio <= 1)"
