#!/usr/bin/env bash
# Whole-process timing: `kestrune-cli sync` over N audio files with an existing N-row catalog,
# beside LibreOffice headless converting the same workbook to CSV (what a musician's spreadsheet
# program needs just to open it). Prints wall time and peak memory of each.
#
#   bench/catalog_sync_vs_libreoffice.sh [N] [BUILD_DIR]     (defaults: 10000 build)
set -euo pipefail
n=${1:-10000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
cli="$build/bin/kestrune-cli"
[ -x "$cli" ] || { echo "no $cli: build the console driver first" >&2; exit 1; }
command -v soffice >/dev/null || { echo "soffice is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrune-sync-vs-lo.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$root/bench/sync_world.sh"
make_sync_world "$work" "$n"
mkdir -p "$work/csv"

# The first run writes the N-row catalog that the timed runs read back.
"$cli" --base "$work/base" sync >/dev/null

measure() {  # label, command...
  local label=$1; shift
  local best="" out
  for _ in 1 2 3; do
    out=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -n 1)
    best=$(printf '%s\n%s\n' "$best" "$out" | sed '/^$/d' | sort -n | head -n 1)
  done
  read -r secs kib <<<"$best"
  printf '%-34s %8.2f s  %8.1f MiB peak\n' "$label" "$secs" "$(awk "BEGIN{print $kib/1024}")"
}

echo "N = $n audio files, existing catalog of $n rows (best of 3)"
measure "kestrune-cli sync" "$cli" --base "$work/base" sync
workbook="$audio/catalogs/总歌单.xlsx"
measure "soffice --convert-to csv" soffice "-env:UserInstallation=file://$work/lo-profile" --headless \
  --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1' \
  --outdir "$work/csv" "$workbook"
rows=$(($(wc -l <"$work/csv/总歌单-总歌单.csv") - 1))
echo "LibreOffice read back $rows song rows"
[ "$rows" -eq "$n" ] || { echo "row count differs" >&2; exit 1; }
