#!/usr/bin/env bash
# The headless server as a user without a desktop meets it: its command line and what goes wrong
# around it (sockets that cannot be bound, odd files in requests, damaged and broken cache files).
#   headless_test.sh MELVANE MELVANESERVICE
set -uo pipefail
melvane=$1 service=$2

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" headless

export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_RUNTIME_DIR="$work/run" MELVANE_PIPE="$work/run/Melvane"
mkdir -p "$XDG_DATA_HOME/Melvane" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
data="$XDG_DATA_HOME/Melvane"
ini="$data/Melvane.ini"

echo "# command line"
out=$("$melvane" --help 2>"$work/help.err"); code=$?
check "--help exit code 0" "exit $code" "exit 0"
check "--help shows the usage" "$out" "Usage: Melvane [--headless] [local] [ONECORE]"
check "--help starts no server" "$(ls "$XDG_RUNTIME_DIR")" ""
check "--help writes nothing to standard error" "$(cat "$work/help.err")" ""
err=$("$melvane" --headless --bogus 2>&1 >/dev/null); code=$?
check "unknown option exit code 2" "exit $code" "exit 2"
check "unknown option is named" "$err" "Melvane: unknown option --bogus"
check "unknown option gives the usage" "$err" "Usage: Melvane"
check "unknown option starts no server" "$(ls "$XDG_RUNTIME_DIR")" ""

echo "# a socket that cannot be bound"
mkdir -p "$work/notasocket"
err=$(MELVANE_PIPE="$work/notasocket" timeout 20 "$melvane" --headless 2>&1); code=$?
check "socket path is a folder: exit code 1" "exit $code" "exit 1"
check "socket path is a folder: message" "$err" \
  "Interface Pipe konnte nicht erzeugt werden, bitte schließen Sie alle Instanzen dieses Programmes und starten Sie es erneut"
check "socket path is a folder: reason" "$err" "$work/notasocket exists and is not a socket"
err=$(MELVANE_PIPE="$work/missing/Melvane" timeout 20 "$melvane" --headless 2>&1); code=$?
check "socket folder missing: exit code 1" "exit $code" "exit 1"
check "socket folder missing: reason" "$err" "cannot open lock file $work/missing/Melvane.lock"
check_not "socket folder missing is no second instance" "$err" "läuft bereits"

echo "# requests naming what is no regular file"
start_service
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$ini"
start_melvane
check "ready" "$(cat "$work/melvane.err")" "Status: Lokaler Cache vorbereitet"
mkfifo "$work/fifo.mp3"
mkdir "$work/folder.mp3"
for name in "$work/folder.mp3" "$work/fifo.mp3" /dev/zero; do
  reply=$(raw_request "<clientapi><FILENAME>$name</FILENAME></clientapi>" 2>&1)
  check "$name is answered at once" "$reply" \
    "<ERROR>Es ist ein unbekannter Fehler aufgetreten: Datei existiert nicht:$name $name </ERROR>"
done
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 10
check "SIGTERM ends the server afterwards, exit code 0" "exit $exit_code" "exit 0"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
