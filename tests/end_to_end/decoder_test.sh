#!/usr/bin/env bash
# FLAC and Ogg Vorbis through the external decoder (FFmpeg), set up with Melvane's decoder
# commands, identified through the console client against a local web service.
#   decoder_test.sh MELVANE MELVANECLIENTCMD MELVANESERVICE
set -uo pipefail
melvane=$1 client=$2 service=$3
ffmpeg=/usr/bin/ffmpeg  # what preset 1 runs

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" decoder

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR" "$work/decoder files"; chmod 700 "$XDG_RUNTIME_DIR"
ini="$XDG_DATA_HOME/Melvane/Melvane.ini"

# The same 30 s of audio as tagged FLAC and as untagged Ogg Vorbis.
sox -n -r 44100 -c 2 -b 16 "$work/source.wav" synth 30 pinknoise tremolo 0.4 90
sox "$work/source.wav" "$work/song.flac"
metaflac --remove-all-tags --set-tag=TITLE=Rauschen --set-tag="ARTIST=Die Testband" --set-tag=ALBUM=Demo \
  --set-tag=TRACKNUMBER=3 --set-tag=DATE=2024 "$work/song.flac"
sox "$work/source.wav" -C 5 "$work/song.ogg"

"$service" --listen 127.0.0.1:0 --db "$work/service/titles.sqlite" --data "$work/service/data" \
  >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/service.out" | head -1)
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$ini"

start_melvane() {  # waits until the cache update has ended
  : >"$work/melvane.err"
  "$melvane" --headless 2>"$work/melvane.err" &
  melvane_pid=$!; pids+=("$melvane_pid")
  for _ in $(seq 300); do grep -q -E 'Lokaler Cache vorbereitet|Abgebrochen' "$work/melvane.err" && break; sleep 0.1; done
  sleep 0.3
}
stop_melvane() { kill -TERM "$melvane_pid" 2>/dev/null; wait "$melvane_pid" 2>/dev/null; }
ask() { "$client" "$1" 2>&1; }

echo "# without a decoder FLAC gives no fingerprint; the settings cannot change under a running server"
start_melvane
check "FLAC without external decoder" "$(ask "$work/song.flac")" "<ERROR>"
out=$("$melvane" --decoder-preset 1 2>&1); code=$?
check "preset refused while the server runs" "$out exit $code" "Der Melvane Server dieses Benutzers läuft. Bitte beenden Sie ihn zuerst"
check_exit "refusal exit code 1" "$code" 1
stop_melvane
check "the running server left the decoder off" "$("$melvane" --decoder-show)" "(*) Standard Decoder des Betriebssystems verwenden"

echo "# preset 1 (FFmpeg, pipe mode), then FLAC"
out=$("$melvane" --decoder-preset 1 2>&1); code=$?
check_exit "preset 1 exit code 0" "$code" 0
check "preset stored with # for quotes" "$(cat "$ini")" \
  "ExtDecoderCMD=#$ffmpeg# -loglevel quiet -i #%i# -f wav -fs 50000000 -y #%o#"
out=$("$melvane" --decoder-test "$work/song.flac"); code=$?
check "decoder test of the FLAC" "$out" "Der Deocoder wurde erfolgreich getestet. (Ausgabedaten sind PCM)"
check_exit "decoder test exit code 0" "$code" 0
start_melvane
check "FLAC identified (added with its own tags)" "$(ask "$work/song.flac")" \
  "<FILENAME>$work/song.flac</FILENAME><TITLE>Rauschen</TITLE><ARTIST>Die Testband</ARTIST><ALBUM>Demo</ALBUM><TRACK>3</TRACK><YEAR>2024</YEAR>"
stop_melvane

echo "# file mode, then the Ogg Vorbis copy finds the FLAC's entry"
out=$("$melvane" --decoder-set --mode file --temp-dir "$work/decoder files" 2>&1); code=$?
check "file mode set" "$out exit $code" "(*) Niedrige Performance, Decoderdaten auf der Festplatte ablegen"
check_exit "file mode exit code 0" "$code" 0
start_melvane
check "restart downloads the new cache file" "$(cat "$work/melvane.err")" "Status: Download der Titelerkennungsdatenbank"
check "Ogg identified as the FLAC's title" "$(ask "$work/song.ogg")" \
  "<FILENAME>$work/song.ogg</FILENAME><TITLE>Rauschen</TITLE><ARTIST>Die Testband</ARTIST><ALBUM>Demo</ALBUM><TRACK>3</TRACK><YEAR>2024</YEAR>"
stop_melvane
check "file mode left no temporary file" "files: $(ls -A "$work/decoder files" | wc -l)" "files: 0"

echo "# a decoder that cannot decode the file"
printf 'no audio at all' >"$work/broken.ogg"
out=$("$melvane" --decoder-test "$work/broken.ogg"); code=$?
check_exit "failing decoder test exit code 1" "$code" 1
check "failing decoder test says so" "$out" "Decode Fehler"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
