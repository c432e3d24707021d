# Sourced by the catalog sync benchmarks: N empty audio files (the sync looks at file names only)
# in WORK/总歌单, named in three kinds, and a catalog configuration in WORK/base that names them.
#   make_sync_world WORK N     sets audio to the audio folder
make_sync_world() {
  local work=$1 count=$2 i p
  audio="$work/总歌单"
  mkdir -p "$audio" "$work/base"
  (cd "$audio" && for ((i = 0; i < count; i++)); do
    case $((i % 3)) in 0) p="Song $i" ;; 1) p="0$i" ;; *) p="歌曲 $i" ;; esac
    if ((i % 2)); then : >"$p.mp3"; else : >"$p.WAV"; fi
  done)
  cat >"$work/base/config.catalog.json" <<JSON
{
  "audio_dirs": ["$audio"],
  "catalog_file": "catalogs/总歌单.xlsx",
  "show_file": "setlists/本场演出.xlsx",
  "id_prefix": "T",
  "id_digits": 3,
  "dedupe_by_title": true
}
JSON
}
