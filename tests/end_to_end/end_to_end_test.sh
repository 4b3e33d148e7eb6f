#!/usr/bin/env bash
# End-to-end checks of the server with a real web service, socket clients and audio files.
#   end_to_end_test.sh MELVANE MELVANECLIENTCMD MELVANESERVICE
set -uo pipefail
melvane=$1 client=$2 service=$3

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" e2e

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
ini="$XDG_DATA_HOME/Melvane/Melvane.ini"

# Audio: 40 s of slowly modulated noise as tagged MP3, untagged MP3, WAV; silence; a MIDI name.
sox -n -r 44100 -c 1 -b 16 "$work/source.wav" synth 40 pinknoise tremolo 0.4 90
lame --quiet -b 128 --tt "Rauschen" --ta "Die Testband" --tl "Demo" --ty 2024 --tn 3 "$work/source.wav" "$work/tagged.mp3"
lame --quiet -b 96 "$work/source.wav" "$work/untagged.mp3"
sox -n -r 44100 -c 1 -b 16 "$work/other.wav" synth 40 brownnoise tremolo 0.23 85
sox -n -r 22050 -c 1 -b 16 "$work/long.wav" synth 1200 pinknoise tremolo 0.3 90
sox -n -r 44100 -c 1 -b 16 "$work/silence.wav" trim 0 20
printf 'MThd' >"$work/song.mid"
for i in 1 2 3 4 5 6 7 8; do
  sox -n -r 22050 -c 1 -b 16 "$work/parallel$i.wav" synth 30 pinknoise tremolo "0.$((i + 1))" 90
done

ask() { "$client" "$1" 2>&1; }

echo "# service unreachable: the update stops, the server stays not ready"
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:9/v2/\n' >"$ini"
start_melvane
check "progress line names the unreachable service" "$(cat "$work/melvane.err")" \
  "Status: Abgebrochen Der Service ist nicht erreichbar, möglicherweise sind Sie offline!"
check "not ready" "$(ask "$work/tagged.mp3")" "<ERROR>Der lokale Server ist noch nicht bereit, bitte warten.</ERROR>"
check "not ready, also for non-XML" "$(raw_request 'this is no xml')" "<ERROR>Der lokale Server ist noch nicht bereit, bitte warten.</ERROR>"

echo "# a second instance"
second=$("$melvane" --headless 2>&1); code=$?
check "second instance says so" "$second" 'Anwendung "Melvane" läuft bereits!'
check_exit "second instance exit code 0" "$code" 0
stop_melvane

echo "# add path"
start_service
sed -i "s#127.0.0.1:9/#127.0.0.1:$port/#" "$ini"
start_melvane
check "ready after the update" "$(cat "$work/melvane.err")" "Status: Lokaler Cache vorbereitet"
reply=$(ask "$work/tagged.mp3")
check "add answers with the file's own tags" "$reply" "<TITLE>Rauschen</TITLE><ARTIST>Die Testband</ARTIST><ALBUM>Demo</ALBUM><TRACK>3</TRACK><YEAR>2024</YEAR>"
check "missing file (console client refuses it locally)" "$(ask "$work/nope.mp3")" \
  "<ERROR>CLIENTERR: Datei $work/nope.mp3 existiert nicht</ERROR>"
check "missing file at the server" "$(raw_request "<clientapi><FILENAME>$work/nope.mp3</FILENAME></clientapi>")" \
  "Es ist ein unbekannter Fehler aufgetreten: Datei existiert nicht:$work/nope.mp3 $work/nope.mp3 </ERROR>"
check "MIDI" "$(ask "$work/song.mid")" "Es ist ein unbekannter Fehler aufgetreten: Dateityp nicht unterstützt $work/song.mid"
check "silence" "$(ask "$work/silence.wav")" "möglicherweise konnte für die Datei kein AFP generiert werden"

echo "# eight clients at once"
for i in 1 2 3 4 5 6 7 8; do ask "$work/parallel$i.wav" >"$work/parallel$i.out" & done
wait_clients=0
for job in $(jobs -p); do [[ " ${pids[*]} " == *" $job "* ]] || wait "$job" || wait_clients=1; done
all=""
for i in 1 2 3 4 5 6 7 8; do all+=$(grep -c "<FILENAME>$work/parallel$i.wav</FILENAME>" "$work/parallel$i.out"); done
check "eight answers, each for its own file" "$all" "11111111"
stop_melvane

echo "# update path after a restart"
start_melvane
check "restart downloads the new cache file" "$(cat "$work/melvane.err")" "Status: Download der Titelerkennungsdatenbank"
check "untagged copy gets the stored metadata" "$(ask "$work/untagged.mp3")" \
  "<FILENAME>$work/untagged.mp3</FILENAME><TITLE>Rauschen</TITLE><ARTIST>Die Testband</ARTIST><ALBUM>Demo</ALBUM><TRACK>3</TRACK><YEAR>2024</YEAR>"

echo "# SIGTERM while a request runs: the reply still arrives"
ask "$work/long.wav" >"$work/long.out" &
asker=$!
sleep 0.5
kill -TERM "$melvane_pid"
wait "$asker"
wait "$melvane_pid"; code=$?
check "reply of the running request" "$(cat "$work/long.out")" "<clientapi>"
check "no connection error" "$(grep -c CLIENTERR "$work/long.out")" "0"
check_exit "server exit code 0" "$code" 0

echo "# service down after the update"
start_melvane
kill -TERM "$service_pid"; wait "$service_pid" 2>/dev/null
check "add fails with the web request text" "$(ask "$work/other.wav")" \
  "Es ist ein unbekannter Fehler aufgetreten: Fehler beim WebRequst(Add): "
stop_melvane

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
