#!/usr/bin/env bash
# Screenshots of the decoder settings window: opened from the tray menu with FFmpeg's preset in
# place, the result of its test on a FLAC file, the restart notice after OK, and the variant of a
# packaged installation (one preset button, no FFmpeg panel).
#   decoder.sh OUTDIR        (run by scripts/screenshots.sh)
set -euo pipefail
out=$1
source "$SCREENSHOT_LIB"
melvane=$MELVANE_BUILD/src/server/Melvane/Melvane

private_session decoder

# opens "Konfiguration" / "Decodereinstellungen" of the running server's tray icon
open_settings() {
  local icon
  wait_for 20 tray_icon_centre Melvane
  icon=$(tray_icon_centre Melvane)
  xdotool mousemove $icon click 3; sleep 0.6
  xdotool key Down Right; sleep 0.4
  xdotool key Return
  wait_for 5 window_id Einstellungen
  sleep 0.5
}

# Both runs: no web service (the cache update stops at once), FFmpeg's preset stored beforehand.
run_server() {  # run_server DATAFOLDER [VAR=VALUE ...]
  local data=$1; shift
  mkdir -p "$data"
  printf '[WEBAPI]\nBaseURL=http://127.0.0.1:1/v2/\n' >"$data/Melvane.ini"
  env "$@" "$melvane" --decoder-preset 1 >/dev/null
  env "$@" "$melvane" >"$work/melvane.out" 2>"$work/melvane.err" &
  melvane_pid=$!; pids+=("$melvane_pid")
}
stop_server() { kill -TERM "$melvane_pid" 2>/dev/null; wait "$melvane_pid" 2>/dev/null || true; }

run_server "$XDG_DATA_HOME/Melvane"
open_settings
shot_window Einstellungen "$out/decoder-settings.png"

# "Einstellungen testen" (the sixth stop of the keyboard focus) on a short FLAC file, through the
# file dialog, with FFmpeg in pipe mode.
ffmpeg -loglevel quiet -f lavfi -i sine=frequency=440:duration=3 -y "$work/Test.flac"
xdotool windowfocus --sync "$(window_id Einstellungen)"; sleep 0.2
for _ in $(seq 6); do xdotool key Tab; done
xdotool key space
wait_for 5 window_id Information
sleep 0.3
xdotool key Return  # "Bitte wählen Sie eine Mediendatei ..."
wait_for 10 window_id Öffnen  # Qt's file dialog, in German
sleep 0.3
xdotool type --delay 20 "$work/Test.flac"
xdotool key Return
wait_for 60 window_id Information
sleep 0.3
shot_window Information "$out/decoder-test-result.png"
xdotool key Return
sleep 0.3

xdotool windowfocus --sync "$(window_id Einstellungen)"; sleep 0.2
for _ in $(seq 5); do xdotool key Tab; done  # from the test button on to OK
xdotool key Return
wait_for 5 window_id Information
sleep 0.3
shot_window Information "$out/decoder-settings-ok.png"
xdotool key Return
stop_server

# A packaged installation (the store-app flag) keeps its data in Melvane_UWP.
run_server "$XDG_DATA_HOME/Melvane_UWP" FLATPAK_ID=de.melvane.Melvane
open_settings
shot_window Einstellungen "$out/decoder-settings-package.png"
xdotool key Escape
stop_server
