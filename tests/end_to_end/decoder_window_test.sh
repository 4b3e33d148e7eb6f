#!/usr/bin/env bash
# The decoder settings window as a user meets it, under a real X server (Xvfb) with a tray
# (trayer): "Konfiguration" / "Decodereinstellungen" of the tray menu opens it; FFmpeg's first
# preset, confirmed with OK, is in Melvane.ini once the server has ended; the same with Abbrechen
# leaves the file's decoder settings as they were.
#   decoder_window_test.sh MELVANE
set -uo pipefail
melvane=$1

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" decoder-window

private_home
ini="$XDG_DATA_HOME/Melvane/Melvane.ini"
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:1/v2/\n' >"$ini"  # no service: the update stops at once

visible_windows() { xdotool search --onlyvisible --class Melvane 2>/dev/null | wc -l; }
more_windows_than() { (($(visible_windows) > $1)); }
state() { if has_window "$1"; then echo "$1 open"; else echo "$1 closed"; fi; }
decoder_section() { sed -n '/^\[DECODER\]/,/^\[/p' "$ini" | grep '^Ext'; }

start_x_server 1024x768
start_tray 120 || { echo "FAIL no tray panel"; exit 1; }

# Starts the server, opens the settings window from the tray menu and presses FFmpeg's first
# preset (the ninth stop of the window's keyboard focus), then closes its message.
open_window_and_apply_preset() {  # RUN
  "$melvane" >"$work/melvane$1.out" 2>"$work/melvane$1.err" &
  melvane_pid=$!; pids+=("$melvane_pid")
  if ! wait_for 40 tray_icon_centre Melvane; then
    echo "FAIL run $1: no tray icon"; xwininfo -root -tree | grep -c '"panel"'; cat "$work/melvane$1.err"; exit 1
  fi
  wait_for 20 has_window Melvane  # the cache update window: the program is up
  local count
  count=$(visible_windows)
  xdotool mousemove $(tray_icon_centre Melvane) click 3
  wait_for 5 more_windows_than "$count"  # the menu
  count=$(visible_windows)
  xdotool key Down Right
  wait_for 5 more_windows_than "$count"  # "Konfiguration"
  xdotool key Return  # its first entry
  wait_for 10 has_window Einstellungen
  check "run $1: the menu entry opens the settings window" "$(state Einstellungen)" "open"
  has_window Einstellungen || { xdotool search --onlyvisible --name . getwindowname %@; return 0; }
  sleep 0.5
  xdotool windowfocus --sync "$(window_id Einstellungen)"
  for _ in $(seq 9); do xdotool key Tab; sleep 0.05; done
  xdotool key space
  wait_for 10 has_window Information
  check "run $1: the preset button shows its message" "$(state Information)" "open"
  xdotool key Return
  wait_for 10 no_window Information
  # Without a window manager the keyboard focus comes back to the window only once the program
  # has seen the box close; keys sent before would go nowhere.
  sleep 0.3
  xdotool windowfocus --sync "$(window_id Einstellungen)"
}
end_server() {  # RUN
  kill -TERM "$melvane_pid"
  wait_exit "$melvane_pid" 30
  check_exit "run $1: the server ends with exit code 0" "$exit_code" 0
}

echo "# preset and OK"
open_window_and_apply_preset 1
xdotool key Tab Tab Return  # from the preset button on to OK
wait_for 10 has_window Information
check "run 1: OK shows the restart notice" "$(state Information)" "open"
xdotool key Return
wait_for 10 no_window Einstellungen
check "run 1: the window closes with the notice" "$(state Einstellungen)" "closed"
end_server 1
stored=$(decoder_section)
check "OK stores the external decoder" "$stored" "ExtDecoderVerwenden=1"
check "OK stores the pipe mode" "$stored" "ExtDecoderPipeModus=1"
check "OK stores FFmpeg's command" "$stored" \
  'ExtDecoderCMD=#/usr/bin/ffmpeg# -loglevel quiet -i #%i# -f wav -fs 50000000 -y #%o#'
check "OK stores the pipe parameter" "$stored" "ExtDecoderPipeoutParam=pipe:1"

echo "# preset and Abbrechen"
"$melvane" --decoder-set --external off --mode file --command 'dec %i %o' --pipe-param - >/dev/null
before=$(decoder_section)
open_window_and_apply_preset 2
xdotool key Escape  # Abbrechen
wait_for 10 no_window Einstellungen
check "run 2: Abbrechen closes the window" "$(state Einstellungen)" "closed"
sleep 0.5
check "run 2: Abbrechen shows no message" "$(state Information)" "closed"
end_server 2
check "Abbrechen leaves the decoder settings as they were" "$(decoder_section)" "$before"
check "the settings before Abbrechen were not the preset" "$before" "ExtDecoderCMD=dec %i %o"

if ((failed > 0)); then
  for err in "$work"/melvane*.err; do echo "--- $(basename "$err"):"; tail -20 "$err"; done
fi
echo "decoder window end-to-end: $passed passed, $failed failed"
((failed == 0))
