#!/usr/bin/env bash
# scripts/setup with the package manager replaced by a recorder that reports every package absent:
# the run set (what scripts/run installs) must bring fonts that show every text of the window,
# with fontconfig limited to the files of those packages.
# Usage: setup_fonts_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?source folder}" && pwd)
work=$(mktemp -d /tmp/kestrune-setup-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/fonts" "$work/cache"
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
echo "dpkg-query $*" >>"$KESTRUNE_RECORD"
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$KESTRUNE_RECORD"
SH
cat >"$work/bin/sudo" <<'SH'
#!/bin/sh
exec "$@"
SH
chmod +x "$work/bin/"*

# The packages of one set, from the recorded install line.
recorded_set() {
  local record="$work/record-$1"
  : >"$record"
  KESTRUNE_RECORD="$record" PATH="$work/bin:$PATH" "$src/scripts/setup" "$1" 2>/dev/null ||
    fail "scripts/setup $1 failed"
  grep '^apt-get install ' "$record" | tr ' ' '\n' | grep -v -e '^-' -e '^apt-get$' -e '^install$' || true
}
mapfile -t run_set < <(recorded_set build)
mapfile -t test_set < <(recorded_set test)
[ ${#run_set[@]} -gt 0 ] || fail "scripts/setup build installs nothing"
# A lookup in the shell itself: a pipe into grep -q can kill its writer with SIGPIPE, which
# pipefail then counts as a miss.
declare -A in_test_set=()
for p in "${test_set[@]}"; do in_test_set[$p]=1; done
for p in "${run_set[@]}"; do
  [ -n "${in_test_set[$p]:-}" ] || fail "the test set lacks $p of the run set"
done

# The font files of the run set; fontconfig sees these alone.
for p in "${run_set[@]}"; do
  files=$(dpkg -L "$p" 2>/dev/null | grep -E '\.(ttf|ttc|otf)$' || true)
  for f in $files; do
    [ -f "$f" ] || fail "$f of $p is not installed: run scripts/setup build"
    ln -sf "$f" "$work/fonts/"
    echo "$p $f" >>"$work/font-files"
  done
done
[ -s "$work/font-files" ] || fail "the run set (${run_set[*]}) holds no font file"
cat >"$work/fonts.conf" <<XML
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>$work/fonts</dir>
  <cachedir>$work/cache</cachedir>
</fontconfig>
XML
export FONTCONFIG_FILE="$work/fonts.conf"

# Chinese: the font fontconfig picks for the page's language is a file of a run-set package that
# covers it. (zh-cn, the page's lang: fontconfig's tags carry the territory, and a bare "zh"
# ranks no Chinese font above a Latin one.)
zh=$(fc-match -f '%{file}' ':lang=zh-cn')
zh=$(readlink -f "$zh")
owner=$(awk -v f="$zh" '$2 == f { print $1 }' "$work/font-files")
[ -n "$owner" ] || fail "fc-match :lang=zh-cn gives $zh, no file of the run set"
covering=$(fc-list -f '%{file}\n' ':lang=zh-cn' | xargs -r -n1 readlink -f)
grep -qx -- "$zh" <<<"$covering" || fail "$zh (of $owner) does not cover zh-cn"

# Every character beyond ASCII of the page and of the texts the core, the pedal and the desktop
# program put into the window has a glyph in some font of the run set.
cut -d' ' -f2 "$work/font-files" | while read -r f; do fc-query -f '%{charset}\n' "$f"; done >"$work/charsets"
missing=$(cat "$src"/apps/desktop/page/* "$src"/apps/desktop/src/*.cpp "$src"/libs/pedal/src/*.cpp \
            "$src"/libs/kestrune_core/src/*.cpp "$src"/libs/kestrune_core/src/*/*.cpp |
          perl -CSD -e '
            open(my $cs, "<", $ARGV[0]) or die; my @ranges;
            while (<$cs>) { for (split) { my ($a, $b) = split /-/; push @ranges, [hex $a, hex($b // $a)] } }
            my %seen; my @missing;
            while (<STDIN>) {
              for my $c (/[^\x00-\x7f]/g) {
                my $cp = ord $c; next if $seen{$cp}++;
                push @missing, sprintf("U+%04X", $cp) unless grep { $cp >= $_->[0] && $cp <= $_->[1] } @ranges;
              }
            }
            print "@missing";' "$work/charsets")
[ -z "$missing" ] || fail "no font of the run set has a glyph for $missing"
echo "run set fonts: $(cut -d' ' -f1 "$work/font-files" | sort -u | tr '\n' ' ')(zh: $zh)"
