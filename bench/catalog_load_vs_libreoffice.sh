#!/usr/bin/env bash
# Side-by-side reference for catalog_load_bench, in two parts.
# 1. The same 5,000-row, 8-column workbook, read by load_catalog (median of the benchmark's 31
#    loads) and converted to UTF-8 CSV by LibreOffice headless (wall time of each whole
#    conversion, a private profile warmed up first; the sheet option -1 writes one CSV file per
#    sheet).
# 2. A catalog of ROWS songs (default 50,000) saved by LibreOffice (every text mixes Chinese and
#    Latin letters, so LibreOffice stores rich-text runs), read whole in a fresh process by
#    load_catalog (what sync and build do) and by openpyxl's read-only load (every row's values),
#    RUNS times each: wall time and peak RSS, min/median/max, and the ratio of the medians.
#    Goal: peak RSS under 128 MiB, time at or below openpyxl's.
#
#   bench/catalog_load_vs_libreoffice.sh [BUILD_DIR] [RUNS] [ROWS]     (defaults: build 3 50000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
rows=${3:-50000}
bench="$build/bin/catalog_load_bench"
[ -x "$bench" ] || { echo "no $bench: build the target catalog_load_bench first" >&2; exit 1; }
command -v soffice >/dev/null || { echo "soffice is not installed" >&2; exit 1; }
python=/usr/bin/python3
"$python" -c 'import openpyxl' 2>/dev/null || { echo "python3-openpyxl is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-load-vs-lo.XXXXXX)
trap 'rm -rf "$work"' EXIT
book="$work/总歌单.xlsx"
"$bench" --write-workbook "$book"
filter='csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'
profile="file://$work/profile"

echo "== load_catalog (Google Benchmark, 5,000 rows) =="
"$bench" --benchmark_filter='BM_LoadCatalog/5000$' 2>/dev/null | grep -E 'BM_LoadCatalog|load_catalog,'

echo "== LibreOffice headless --convert-to csv (same workbook) =="
soffice --headless "-env:UserInstallation=$profile" --convert-to "$filter" --outdir "$work/warm" "$book" \
  >/dev/null 2>&1 || true
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss" soffice --headless "-env:UserInstallation=$profile" \
    --convert-to "$filter" --outdir "$work/out" "$book" >/dev/null 2>&1
  end=$(date +%s.%N)
  lines=$(cat "$work"/out/*.csv | wc -l)
  printf 'run %d: %.0f ms wall, peak RSS %.1f MiB, %d CSV lines\n' "$i" \
    "$(echo "($end - $start) * 1000" | bc)" "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$lines"
done

echo "== $rows songs saved by LibreOffice: load_catalog against openpyxl read-only =="
mkdir -p "$work/big"
"$bench" --write-workbook "$work/big/ours.xlsx" "$rows"
soffice --headless "-env:UserInstallation=$profile" --convert-to 'xlsx:Calc MS Excel 2007 XML' \
  --outdir "$work/lo" "$work/big/ours.xlsx" >/dev/null 2>&1
lo_book="$work/lo/ours.xlsx"
printf 'file %.0f KiB, sharedStrings.xml %s bytes, %s rich-text runs\n' "$(($(stat -c %s "$lo_book") / 1024))" \
  "$(unzip -p "$lo_book" xl/sharedStrings.xml | wc -c)" "$(unzip -p "$lo_book" xl/sharedStrings.xml | grep -o '<r>' | wc -l)"
openpyxl_load='
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = sum(1 for _ in wb.worksheets[0].iter_rows(values_only=True))
print(n - 1, "rows")'
ours=() theirs=() ours_rss=() theirs_rss=()
for ((i = 1; i <= runs; i++)); do
  /usr/bin/time -f '%e %M' -o "$work/t" "$bench" --load "$lo_book" >"$work/o"
  read -r s k <"$work/t"; ours+=("$s"); ours_rss+=("$k")
  echo "  load_catalog: $(cat "$work/o") ($s s wall)"
  /usr/bin/time -f '%e %M' -o "$work/t" "$python" -c "$openpyxl_load" "$lo_book" >"$work/o"
  read -r s k <"$work/t"; theirs+=("$s"); theirs_rss+=("$k")
  echo "  openpyxl:     $(cat "$work/o"), $s s wall, peak RSS $((k / 1024)) MiB"
done
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%s / %s / %s", v[1], v[int((NR+1)/2)], v[NR]}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "load_catalog wall s (min/median/max): $(spread "${ours[@]}"), peak RSS KiB: $(spread "${ours_rss[@]}")"
echo "openpyxl     wall s (min/median/max): $(spread "${theirs[@]}"), peak RSS KiB: $(spread "${theirs_rss[@]}")"
echo "ratio of medians, load_catalog/openpyxl: time $(echo "scale=3; $(median "${ours[@]}") / $(median "${theirs[@]}")" | bc)," \
  "memory $(echo "scale=3; $(median "${ours_rss[@]}") / $(median "${theirs_rss[@]}")" | bc)" \
  "(goal: time <= 1, peak RSS < 131072 KiB)"
