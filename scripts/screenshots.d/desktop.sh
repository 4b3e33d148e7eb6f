#!/usr/bin/env bash
# Screenshots of Melvane's desktop shell: the open tray menu, the cache update window during a
# download (from a stand-in service that stalls halfway through a file), the information window,
# the memory window, the folder information box, the language input box, the user information
# box, the questions of "Programmdebug" and "Lokalen Cache löschen", the exception report dialog
# and, on a second X server without a tray, the stand-in window.
#   desktop.sh OUTDIR        (run by scripts/screenshots.sh)
set -euo pipefail
out=$1
source "$SCREENSHOT_LIB"
melvane=$MELVANE_BUILD/src/server/Melvane/Melvane
standin=$MELVANE_BUILD/tests/end_to_end/cache_standin
demo=$MELVANE_BUILD/tests/desktop/exception_dialog_demo

private_session desktop

# The stand-in service: two cache files, the first one stalls after half of its 12 MiB.
mkdir -p "$work/standin/files" "$work/standin/modes"
head -c $((12 * 1024 * 1024)) /dev/urandom >"$work/standin/files/afp000001.afpbin"
head -c $((1024 * 1024)) /dev/urandom >"$work/standin/files/afp000002.afpbin"
echo half-stall >"$work/standin/modes/afp000001.afpbin"
"$standin" "$work/standin" >"$work/standin.out" 2>&1 &
pids+=($!)
wait_for 10 grep -q '^listening on' "$work/standin.out"
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/standin.out" | head -1)
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:%s/v2/\n' "$port" >"$XDG_DATA_HOME/Melvane/Melvane.ini"

"$melvane" >"$work/melvane.out" 2>"$work/melvane.err" &
pids+=($!)
wait_for 20 tray_icon_centre Melvane
icon=$(tray_icon_centre Melvane)
read -r screen_w screen_h < <(xdotool getdisplaygeometry)

# The download runs into the stall: the window shows file 1 of 2 with a part of its bytes.
wait_for 20 sh -c "xdotool search --onlyvisible --name '^Melvane\$' | grep -q ."
sleep 4
shot_window Melvane "$out/desktop-cache-update-download.png"

# The menu with "Konfiguration" open.
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Right; sleep 0.5
shot_region 720x200+$((screen_w - 720))+0 "$out/desktop-tray-menu.png"
xdotool key Up Return  # "Informationen zu den Programmverzeichnissen"
wait_for 5 window_id Information
sleep 0.3
shot_window Information "$out/desktop-folder-information.png"
xdotool key Return

# "Hilfe" / "Programminformationen": the last entry of the third submenu.
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Down Down Right; sleep 0.4
xdotool key Up Return
wait_for 5 window_id Produktinformationen
sleep 0.3
shot_window Produktinformationen "$out/desktop-information-window.png"
xdotool key Escape

# Ctrl+Shift+M in one of Melvane's windows: the cache update window gets the focus (there is no
# window manager to give it).
xdotool windowfocus --sync "$(window_id Melvane)"; sleep 0.3
xdotool key ctrl+shift+m
wait_for 5 window_id "dyn. memory info"
sleep 0.3
shot_window "dyn. memory info" "$out/desktop-memory-window.png"
xdotool windowclose "$(window_id 'dyn. memory info')" 2>/dev/null || xdotool key Escape

# "Sprache" / "Sprachcode eingeben".
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Down Right; sleep 0.4
xdotool key Down Down Return
wait_for 5 window_id "Sprachcode eingeben"
sleep 0.3
shot_window "Sprachcode eingeben" "$out/desktop-language-input.png"
xdotool key Escape
sleep 0.3

# "Hilfe" / "Benutzerinformationen": the entry above "Programminformationen".
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Down Down Right; sleep 0.4
xdotool key Up Up Return
wait_for 5 window_id Information
sleep 0.3
shot_window Information "$out/desktop-user-information.png"
xdotool key Return
sleep 0.3

# "Konfiguration" / "Programmdebug" (counted from the bottom of the group): the question, then No.
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Right; sleep 0.4
xdotool key Up Up Up Up Return
wait_for 5 window_id "Bestätigung"
sleep 0.3
shot_window "Bestätigung" "$out/desktop-debug-question.png"
xdotool key Escape
sleep 0.3

# "Konfiguration" / "Lokalen Cache löschen": the question, then No.
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Down Right; sleep 0.4
xdotool key Up Up Return
wait_for 5 window_id "Bestätigung"
sleep 0.3
shot_window "Bestätigung" "$out/desktop-cache-question.png"
xdotool key Escape
sleep 0.3

# The exception report, as an error in an event handler brings it up.
"$demo" >"$work/demo.out" 2>&1 &
demo_pid=$!; pids+=("$demo_pid")
wait_for 10 window_id Warnung
sleep 0.3
shot_window Warnung "$out/desktop-exception-dialog.png"
xdotool key Escape  # No
wait_for 5 window_id Information
xdotool key Return
wait "$demo_pid" 2>/dev/null || true

# "Beenden"
xdotool mousemove $icon click 3; sleep 0.6
xdotool key Up Return
sleep 1

# No tray: a second X server of its own, and the stand-in window after 10 s.
launch_x_server 800x600 2
export DISPLAY="$x_display"
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:1/v2/\n' >"$XDG_DATA_HOME/Melvane/Melvane.ini"
"$melvane" >"$work/melvane2.out" 2>"$work/melvane2.err" &
pids+=($!)
wait_for 20 sh -c "xdotool search --onlyvisible --name '^Melvane\$' | grep -q ."
wait_for 15 sh -c "test \$(xdotool search --onlyvisible --name '^Melvane\$' | wc -l) -ge 2"
sleep 0.5
import -window root "$out/desktop-no-tray.png"
