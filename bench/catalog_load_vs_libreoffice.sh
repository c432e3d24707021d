#!/usr/bin/env bash
# Side-by-side reference for catalog_load_bench: the same 5,000-row, 8-column workbook, read by
# load_catalog (median of the benchmark's 31 loads) and converted to UTF-8 CSV by LibreOffice
# headless (wall time of each whole conversion, a private profile warmed up first; the sheet
# option -1 writes one CSV file per sheet).
#
#   bench/catalog_load_vs_libreoffice.sh [BUILD_DIR] [RUNS]     (defaults: build 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
bench="$build/bin/catalog_load_bench"
[ -x "$bench" ] || { echo "no $bench: build the target catalog_load_bench first" >&2; exit 1; }
command -v soffice >/dev/null || { echo "soffice is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-load-vs-lo.XXXXXX)
trap 'rm -rf "$work"' EXIT
book="$work/总歌单.xlsx"
"$bench" --write-workbook "$book"
filter='csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'

echo "== load_catalog (Google Benchmark, 5,000 rows) =="
"$bench" --benchmark_filter='BM_LoadCatalog/5000$' 2>/dev/null | grep -E 'BM_LoadCatalog|load_catalog,'

echo "== LibreOffice headless --convert-to csv (same workbook) =="
profile="file://$work/profile"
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
