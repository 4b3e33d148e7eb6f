#!/usr/bin/env bash
# Screenshot of MelvaneClientGUI's window filled with a reply, as a user sees it after asking
# for a file: the value grid with every returned element and the "Übernehmen" button.
#   clientgui.sh OUTPUT_FOLDER
# Runs on the X display in DISPLAY (scripts/screenshots.sh starts Xvfb), or starts its own Xvfb.
# The program comes from $MELVANE_BUILD (default build/release); a small stub server on a
# socket of its own gives the reply.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: clientgui.sh OUTPUT_FOLDER}
mkdir -p "$out"
build=${MELVANE_BUILD:-$root/build/release}
gui=$build/src/clients/MelvaneClientGUI/MelvaneClientGUI
[[ -x "$gui" ]] || { echo "clientgui.sh: $gui not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/melvane-shot.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$root/scripts/screenshots_lib.sh"
[[ -n "${DISPLAY:-}" ]] || start_x_server 1024x768

media="$work/Rauschen im Wald.mp3"
head -c 8192 /dev/urandom >"$media"
printf '%s' "<?xml version=\"1.0\" encoding=\"UTF-8\"?><clientapi><FILENAME>$media</FILENAME>\
<TITLE>Rauschen im Wald</TITLE><ARTIST>Die Testband</ARTIST><ALBUM>Demo</ALBUM><TRACK>3</TRACK>\
<YEAR>2024</YEAR><GENRE>Ambient</GENRE><BPM>92</BPM><SYNPOS>1250</SYNPOS></clientapi>" >"$work/reply.xml"

export MELVANE_PIPE="$work/Melvane"
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
/usr/bin/python3 - "$MELVANE_PIPE" "$work/reply.xml" <<'PY' &
import socket, sys
reply = open(sys.argv[2], 'rb').read()
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind(sys.argv[1])
server.listen(4)
while True:
    connection, _ = server.accept()
    if connection.recv(65536):
        connection.send(reply)
    while connection.recv(65536):  # keep the connection until the client closes it
        pass
    connection.close()
PY
pids+=($!)
for _ in $(seq 50); do [[ -S "$MELVANE_PIPE" ]] && break; sleep 0.1; done

"$gui" "$media" &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name '^Metadatenabfrage$' | head -1)
sleep 1  # the reply arrives and the grid is drawn
import -window "$window" "$out/clientgui.png"
echo "clientgui.sh: $out/clientgui.png"
