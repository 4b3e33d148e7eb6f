#!/usr/bin/env bash
# Builds a corpus of MP3s of real recorded music for bench_mp3_corpus, from the music that
# Debian's game packages ship as Ogg Vorbis (and MP3 at 22050 Hz), encoded with lame.
#
#   bash bench/afp/music_corpus.sh [FOLDER]      (default: /var/tmp/melvane-music-corpus)
#
# The packages (~185 MiB to download, ~190 MiB installed) are installed here when missing,
# not by scripts/setup.sh: only this benchmark needs them. The music never enters the
# repository. Files that exist are kept, so a second run only checks. FOLDER/corpus.txt lists
# every file with its source, length and encoding.
set -euo pipefail

out=${1:-/var/tmp/melvane-music-corpus}
packages=(wesnoth-1.16-music fretsonfire-songs-muldjord asc-music sox lame ffmpeg)
wesnoth=/usr/share/games/wesnoth/1.16/data/core/music
fof=/usr/share/games/fretsonfire/data/songs/muldjord
asc=/usr/share/games/asc/music

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]} > 0)); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "music corpus: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 44100 Hz 16-bit stereo WAV of the named pieces joined; "gap:N" inserts N seconds of digital
# silence. Extra sox effects follow "--".
wav() {
  local target=$1
  shift
  [[ -s "$target" ]] && return
  local inputs=() effects=() i=0
  while (($#)); do
    if [[ $1 == -- ]]; then shift; effects=("$@"); break; fi
    if [[ $1 == gap:* ]]; then
      sox -n -r 44100 -c 2 -b 16 "$work/gap$i.wav" trim 0 "${1#gap:}"
      inputs+=("$work/gap$i.wav")
    else
      sox "$1" -r 44100 -c 2 -b 16 "$work/part$i.wav"
      inputs+=("$work/part$i.wav")
    fi
    i=$((i + 1))
    shift
  done
  sox "${inputs[@]}" "$work/joined.wav" "${effects[@]}"
  mv "$work/joined.wav" "$target"
  rm -f "$work"/part*.wav "$work"/gap*.wav
}

# The band's mix of a Frets on Fire song: the backing track and the guitar track together.
song() {
  local target=$1 name=$2 rate=$3
  [[ -s "$target" ]] && return
  sox -m "$fof/$name/song.ogg" "$fof/$name/guitar.ogg" -r "$rate" -c 2 -b 16 "$work/mix.wav" norm -1
  mv "$work/mix.wav" "$target"
}

# An MP3 of the source `name` with lame's `options`; the line of corpus.txt from the MP3 itself.
mp3() {
  local target=$1 name=$2
  shift 2
  [[ -s "$out/$target" ]] || lame --quiet "$@" "$(source_wav "$name")" "$out/$target"
  printf "%-38s %7.1f s  %6d Hz  lame %s\n" "$target" \
    "$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out/$target")" \
    "$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of default=nw=1:nk=1 "$out/$target")" "$*" >>"$work/list"
}

# The source of each MP3, made into $work/NAME.wav when an MP3 still needs it.
source_wav() {
  local w=$work/$1.wav
  case $1 in
    battle) wav "$w" "$wesnoth/battle.ogg" ;;
    elvish) wav "$w" "$wesnoth/elvish-theme.ogg" ;;
    wanderer) wav "$w" "$wesnoth/wanderer.ogg" ;;
    knalgan) wav "$w" "$wesnoth/knalgan_theme.ogg" ;;
    # A quiet recording: a soft piece 20 dB down (peaks near -21 dBFS, its soft passages far lower).
    nunc_quiet) wav "$w" "$wesnoth/nunc_dimittis.ogg" -- gain -20 ;;
    # Four movements with four seconds of digital silence between them.
    movements) wav "$w" "$wesnoth/love_theme.ogg" gap:4 "$wesnoth/transience.ogg" gap:4 \
      "$wesnoth/sad.ogg" gap:4 "$wesnoth/underground.ogg" ;;
    # Twenty minutes of four pieces back to back.
    joined20) wav "$w" "$wesnoth/elvish-theme.ogg" "$wesnoth/knolls.ogg" "$wesnoth/suspense.ogg" \
      "$wesnoth/wanderer.ogg" ;;
    armygeddon | chaos_god) song "$w" "$1" 44100 ;;
    mime48k) song "$w" mutilated_mime 48000 ;;
    # Electronic music, shipped as 22050 Hz MP3, brought to 44100 Hz.
    machine_wars)
      [[ -s "$w" ]] || ffmpeg -loglevel error -y -i "$asc/machine_wars.mp3" -ar 44100 -ac 2 -c:a pcm_s16le "$w" ;;
  esac
  echo "$w"
}

: >"$work/list"
mp3 orchestral_battle_cbr128.mp3 battle -b 128
mp3 orchestral_soft_elvish_vbr2.mp3 elvish -V 2
mp3 orchestral_soft_wanderer_cbr192.mp3 wanderer -b 192
mp3 folk_knalgan_cbr320.mp3 knalgan -b 320
mp3 quiet_nunc_dimittis_vbr5.mp3 nunc_quiet -V 5
mp3 quiet_nunc_dimittis_cbr128.mp3 nunc_quiet -b 128
mp3 movements_silence_cbr128.mp3 movements -b 128
mp3 movements_silence_vbr0.mp3 movements -V 0
mp3 rock_armygeddon_vbr0.mp3 armygeddon -V 0
mp3 metal_chaos_god_cbr160.mp3 chaos_god -b 160
mp3 metal_mime_48k_cbr256.mp3 mime48k -b 256
mp3 electronic_machine_wars_vbr4.mp3 machine_wars -V 4
mp3 joined20_cbr128.mp3 joined20 -b 128
mp3 joined20_vbr2.mp3 joined20 -V 2

{
  echo "# MP3 corpus of real recorded music (sources: Debian packages ${packages[*]:0:3})"
  echo "# file, length, sample rate, lame options"
  cat "$work/list"
} >"$out/corpus.txt"
cat "$out/corpus.txt"
