#!/usr/bin/env bash
# The headless server as a user without a desktop meets it: its command line and what goes wrong
# around it (sockets that cannot be bound, odd files in requests, damaged and broken cache files).
#   headless_test.sh MELVANE MELVANESERVICE CACHESTANDIN
set -uo pipefail
melvane=$1 service=$2 standin=$3

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" headless
# A small file system mounted for the full disk goes before the work folder.
trap 'mountpoint -q "$work/home/data/Melvane/Cache" && umount "$work/home/data/Melvane/Cache"; cleanup' EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
data="$XDG_DATA_HOME/Melvane"
ini="$data/Melvane.ini"

echo "# command line"
out=$("$melvane" --help 2>"$work/help.err"); code=$?
check_exit "--help exit code 0" "$code" 0
check "--help shows the usage" "$out" "Usage: Melvane [--headless] [local] [ONECORE]"
check_empty "--help starts no server" "$(ls "$XDG_RUNTIME_DIR")"
check_empty "--help writes nothing to standard error" "$(cat "$work/help.err")"
err=$("$melvane" --headless --bogus 2>&1 >/dev/null); code=$?
check_exit "unknown option exit code 2" "$code" 2
check "unknown option is named" "$err" "Melvane: unknown option --bogus"
check "unknown option gives the usage" "$err" "Usage: Melvane"
check_empty "unknown option starts no server" "$(ls "$XDG_RUNTIME_DIR")"

out=$("$melvane" --info 2>&1); code=$?
check_exit "--info before the first start: exit code 0" "$code" 0
check "--info names the data folder" "$out" $'Daten werden derzeit in folgendem Verzeichnis abgelegt:\n'"$data"
check "--info before the first start: no user id yet" "$out" "Noch keine UserID"

echo "# a socket that cannot be bound"
mkdir -p "$work/notasocket"
err=$(MELVANE_PIPE="$work/notasocket" timeout 20 "$melvane" --headless 2>&1); code=$?
check_exit "socket path is a folder: exit code 1" "$code" 1
check "socket path is a folder: message" "$err" \
  "Interface Pipe konnte nicht erzeugt werden, bitte schließen Sie alle Instanzen dieses Programmes und starten Sie es erneut"
check "socket path is a folder: reason" "$err" "$work/notasocket exists and is not a socket"
err=$(MELVANE_PIPE="$work/missing/Melvane" timeout 20 "$melvane" --headless 2>&1); code=$?
check_exit "socket folder missing: exit code 1" "$code" 1
check "socket folder missing: reason" "$err" "cannot open lock file $work/missing/Melvane.lock"
check_not "socket folder missing is no second instance" "$err" "läuft bereits"

echo "# requests naming what is no regular file"
# Three fingerprints in the service, so that its cache file holds records.
mkdir -p "$work/audio"
for i in 1 2 3; do
  sox -n -r 22050 -c 1 -b 16 "$work/audio/noise$i.wav" synth 30 pinknoise tremolo "0.$((i + 2))" 90
done
"$service" import --db "$work/service/titles.sqlite" --data "$work/service/data" "$work/audio" >"$work/import.out" 2>&1
start_service
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$ini"
start_melvane
check "ready" "$(cat "$work/melvane.err")" "Status: Lokaler Cache vorbereitet"
records=$(sed -n 's/^Lokaler Cache: \([0-9]*\) Fingerabdrücke.*/\1/p' "$work/melvane.err")
check "the service's fingerprints are loaded" "records ${records:-none}" "records 3"
mkfifo "$work/fifo.mp3"
mkdir "$work/folder.mp3"
for name in "$work/folder.mp3" "$work/fifo.mp3" /dev/zero; do
  reply=$(raw_request "<clientapi><FILENAME>$name</FILENAME></clientapi>" 2>&1)
  check "$name is answered at once" "$reply" \
    "<ERROR>Es ist ein unbekannter Fehler aufgetreten: Datei existiert nicht:$name $name </ERROR>"
done
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 10
check_exit "SIGTERM ends the server afterwards, exit code 0" "$exit_code" 0

echo "# a cache file damaged in place"
cachefile=$(ls "$data/Cache"/afp*.afpbin | head -1)
name=$(basename "$cachefile")
size=$(stat -c %s "$cachefile")
printf '\x00' | dd of="$cachefile" bs=1 seek=0 conv=notrunc status=none
check "same size after the damage" "$(stat -c %s "$cachefile")" "$size"
start_melvane
err=$(cat "$work/melvane.err")
check "the damage is reported" "$err" "[Warnung] Die Cache Datei $name ist beschädigt und wurde nach $data/Backup/${name}_"
check "the file is fetched again" "$err" "[Warnung] Die Cache Datei $name wurde erneut heruntergeladen"
check "every record is loaded" "$err" "Lokaler Cache: $records Fingerabdrücke"
check "ready" "$err" "Status: Lokaler Cache vorbereitet"
check "the damaged file is in Backup" "$(ls "$data/Backup")" "${name}_"
check "the file is whole again" "$(cmp "$cachefile" "$work/service/data/$name" && echo same)" "same"
check "requests are served" "$(raw_request "<clientapi><FILENAME>$work/audio/noise2.wav</FILENAME></clientapi>")" \
  "<FILENAME>$work/audio/noise2.wav</FILENAME>"
stop_melvane

echo "# the service vanishes in the middle of a download"
mkdir -p "$work/standin/files" "$work/standin/modes"
cp "$work/service/data/$name" "$work/standin/files/"
# 12 MiB of whole records, for the progress of a large file.
python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d*(12*1048576//len(d)+1))" \
  "$cachefile" "$work/standin/files/afp9999.afpbin"
big_records=$(( $(stat -c %s "$work/standin/files/afp9999.afpbin") / size * records ))
"$standin" "$work/standin" >"$work/standin.out" 2>&1 &
standin_pid=$!; pids+=("$standin_pid")
for _ in $(seq 100); do grep -q '^listening on' "$work/standin.out" 2>/dev/null && break; sleep 0.1; done
standin_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/standin.out")
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$standin_port" >"$ini"
rm -f "$data/Cache"/*
echo half-close >"$work/standin/modes/afp9999.afpbin"
start_melvane
err=$(cat "$work/melvane.err")
check "the cut download is named" "$err" "[Warnung] Die Cache Datei afp9999.afpbin konnte nicht heruntergeladen werden: "
check "the cache is served incomplete, with a word" "$err" \
  "[Warnung] Der lokale Cache ist unvollständig, es fehlt: afp9999.afpbin. Die Titelerkennung verwendet die übrigen Cache Dateien."
check "ready with the rest" "$err" "Status: Lokaler Cache vorbereitet"
check "nothing of the cut file is left" "$(ls -A "$data/Cache")" "$name"
check_not "no partial file" "$(ls -A "$data/Cache")" "afp9999"
stop_melvane
rm "$work/standin/modes/afp9999.afpbin"
start_melvane
err=$(cat "$work/melvane.err")
check "the next start completes it" "$(cmp "$data/Cache/afp9999.afpbin" "$work/standin/files/afp9999.afpbin" && echo same)" "same"
check "progress of the current file every 5 MiB" "$err" ": 5,0 von 12,0 MiB"
check "every record of both files" "$err" "Lokaler Cache: $((records + big_records)) Fingerabdrücke aus 2 Dateien geladen"

echo "# SIGTERM in the middle of a download"
stop_melvane
rm "$data/Cache/afp9999.afpbin"
echo half-stall >"$work/standin/modes/afp9999.afpbin"
: >"$work/melvane.err"
"$melvane" --headless 2>"$work/melvane.err" &
melvane_pid=$!; pids+=("$melvane_pid")
for _ in $(seq 300); do [[ -e "$data/Cache/afp9999.afpbin.part" ]] && break; sleep 0.1; done
sleep 0.5  # the stand-in has sent half and stalls
check "the download has begun" "$(ls -A "$data/Cache")" "afp9999.afpbin.part"
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 10
check_exit "SIGTERM ends the download and the server, exit code 0" "$exit_code" 0
check_not "nothing of the file is left" "$(ls -A "$data/Cache")" "afp9999"
rm "$work/standin/modes/afp9999.afpbin"
start_melvane
check "the next start fetches it whole" "$(cmp "$data/Cache/afp9999.afpbin" "$work/standin/files/afp9999.afpbin" && echo same)" "same"

echo "# a service answer whose text is no UTF-8"
printf '<?xml version="1.0" encoding="UTF-8"?><remoteapi><TITLE>A\xff\xfeB</TITLE><ARTIST>x\xc0\x80&#xFFFF;y</ARTIST>'\
'<ALBUM>s\xed\xa0\x80t\x01</ALBUM><GENRE>ok</GENRE><FGUID>F</FGUID><TGUID>T</TGUID><RATING>1</RATING></remoteapi>' \
  >"$work/standin/tag-answer"
reply=$(/usr/bin/python3 - "$MELVANE_PIPE" "<clientapi><FILENAME>$work/audio/noise1.wav</FILENAME></clientapi>" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(20)
s.connect(sys.argv[1]); s.send(sys.argv[2].encode())
data = s.recv(1 << 20)
try:
    print("valid UTF-8: " + data.decode("utf-8"))
except UnicodeDecodeError as e:
    print("not UTF-8: %r" % data)
PY
)
check "the reply is valid UTF-8" "$reply" "valid UTF-8: "
check "bytes that are no UTF-8 are read as windows-1252" "$reply" "<TITLE>AÿþB</TITLE>"
check "an overlong form too, U+FFFF left out" "$reply" "<ARTIST>xÀ€y</ARTIST>"
check "an encoded surrogate too, a control character left out" "$reply" $'<ALBUM>s\xc3\xad\xc2\xa0\xe2\x82\xact</ALBUM>'
rm "$work/standin/tag-answer"
stop_melvane

echo "# a full disk during a download"
rm -f "$data/Cache"/*
if mount -t tmpfs -o size=2m tmpfs "$data/Cache" 2>/dev/null; then
  reason="Der Datenträger ist voll"
  start_melvane
else
  # Without the right to mount: a file size limit of 1 MiB for the server's process.
  reason="Die Datei wird größer, als das System erlaubt"
  real_melvane=$melvane melvane="$work/limited-melvane"
  printf '#!/bin/bash\nulimit -f 2048\nexec "%s" "$@"\n' "$real_melvane" >"$melvane"; chmod +x "$melvane"
  start_melvane
  melvane=$real_melvane
fi
err=$(cat "$work/melvane.err")
check "the full disk is named ($reason)" "$err" \
  "[Warnung] Die Cache Datei afp9999.afpbin konnte nicht gespeichert werden: $reason"
check "still ready with the rest" "$err" "Status: Lokaler Cache vorbereitet"
check_not "nothing partial" "$(ls -A "$data/Cache")" "afp9999"
stop_melvane
mountpoint -q "$data/Cache" && umount "$data/Cache"

echo "# console commands"
rm -rf "$data/Backup"/*
start_melvane
out=$("$melvane" --info 2>&1); code=$?
check_exit "--info while a server runs: exit code 0" "$code" 0
check "--info shows the version" "$out" "Melvane Version "
check "--info shows the user identification" "$out" $'Ihre UserID lautet:\n'
check "--info: user id, start counter, days" "$(sed -n '/Ihre UserID lautet:/{n;p}' <<<"$out")" "$(sed -n 's/^userid=//Ip' "$ini")_U"
for command in "--reset-config" "--debug on"; do
  out=$("$melvane" $command 2>&1); code=$?
  check_exit "$command while a server runs: exit code 1" "$code" 1
  check "$command while a server runs: refused" "$out" "Der Melvane Server dieses Benutzers läuft. Bitte beenden Sie ihn zuerst"
done
check "the refused reset left the file" "$(ls "$data")" "Melvane.ini"
out=$("$melvane" --clear-cache 2>&1); code=$?
check_exit "--clear-cache while a server runs: exit code 0" "$code" 0
check "--clear-cache: the menu's text and the count" "$out" $'Cache erfolgreich gelöscht\n2 Dateien gelöscht'
check_empty "--clear-cache: the folder is empty" "$(ls -A "$data/Cache")"
# A file that matches a loaded fingerprint makes an update query ("U"), which the stand-in does not
# answer; one without a match would make an add request.
check "the running server keeps what it loaded" \
  "$(raw_request "<clientapi><FILENAME>$work/audio/noise1.wav</FILENAME></clientapi>")" "Fehler beim WebRequst(Update): 404"
stop_melvane
out=$("$melvane" --debug on 2>&1); code=$?
check_exit "--debug on: exit code 0" "$code" 0
check "--debug on: the menu's text" "$out" $'Achtung: Debugmode aktiv!\nDamit diese Änderung gültig wird, müssen Sie die Software neu starten!'
check "--debug on: stored" "$(grep -i '^debugstart=' "$ini")" "=1"
out=$("$melvane" --debug=off 2>&1)
check "--debug off: the menu's text" "$out" "Sie haben den Debug Modus deaktiviert."
check "--debug off: stored" "$(grep -i '^debugstart=' "$ini")" "=0"
out=$("$melvane" --debug maybe 2>&1); code=$?
check_exit "--debug with a wrong value: exit code 2" "$code" 2
out=$("$melvane" --language en 2>&1); code=$?
check_exit "--language en: exit code 0" "$code" 0
check "--language en: the menu's text" "$out" "Sprache EN wurde eingestellt, bitte starten Sie die Anwendung neu damit die Änderung wirksam wird"
check "--language en: stored" "$(cat "$XDG_CONFIG_HOME/Melvane/Melvane-language.ini")" "=EN"
out=$("$melvane" --language " fr " 2>&1)
check "--language with a code" "$out" "Sprache FR wurde eingestellt"
out=$("$melvane" --language french 2>&1); code=$?
check_exit "--language with a long code: exit code 2" "$code" 2
out=$("$melvane" --language reset 2>&1)
check "--language reset: the menu's text" "$out" "Die Spracheeinstellung wurde zurückgesetzt"
check_not "--language reset: removed" "$(cat "$XDG_CONFIG_HOME/Melvane/Melvane-language.ini")" "="
user=$(sed -n 's/^userid=//Ip' "$ini")
out=$("$melvane" --reset-config 2>&1); code=$?
check_exit "--reset-config: exit code 0" "$code" 0
check "--reset-config: the menu's text" "$out" $'Konfiguration wurde entfernt, Startkonfiguration wird wiederhergestellt !\n\nBitte Anwendung neu starten !'
check "--reset-config: the old file is in Backup" "$(ls "$data/Backup")" "Melvane.inibackup_"
check "--reset-config: only the user id stays" "$(cat "$ini")" "userid=$user"
check_not "--reset-config: nothing else" "$(cat "$ini")" "BaseURL"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
