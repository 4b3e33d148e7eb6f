#!/usr/bin/env bash
# The desktop shell as a user meets it, under a real X server (Xvfb) with a tray (trayer): the
# icon docks, a right click opens the menu, the folder message names the data folder, "Lokalen
# Cache löschen" with Yes empties the cache folder, "Beenden" ends with exit code 0 and the
# configuration saved. Also: no tray at all (the stand-in window after 10 s), an X server that
# goes away under the program, a display that cannot be opened, and --headless beside a display.
#   desktop_test.sh MELVANE
set -uo pipefail
melvane=$1

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" desktop

private_home
mkdir -p "$XDG_DATA_HOME/Melvane/Cache"
data="$XDG_DATA_HOME/Melvane"
ini="$data/Melvane.ini"
printf '[WEBAPI]\nBaseURL=http://127.0.0.1:1/v2/\n' >"$ini"  # no service: the update stops at once

# --- helpers -------------------------------------------------------------------------------------
windows() { xwininfo -root -tree 2>/dev/null; }
# geometry NAME: "W H X Y" of the first visible window titled NAME
geometry() {
  local id WIDTH HEIGHT X Y
  id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
  [[ -n "$id" ]] || return 0
  eval "$(xdotool getwindowgeometry --shell "$id")"
  echo "$WIDTH $HEIGHT $X $Y"
}
# The text of the open message box titled NAME, selected with the mouse (the boxes' texts are
# selectable) and read from the X selection. The text's place beside the icon is found in a
# screenshot: the box of its dark pixels.
box_text() {
  local w h x y left top width height
  read -r w h x y <<<"$(geometry "$1")"
  [[ -n "${w:-}" ]] || return 0
  read -r left top width height <<<"$(import -window root -crop $((w - 60))x$((h - 50))+$((x + 56))+"$y" png:- |
    convert png:- +repage -colorspace gray -threshold 50% -negate -trim -format '%X %Y %w %h' info:)"
  left=$((x + 56 + ${left#+})); top=$((y + ${top#+}))
  xdotool mousemove $((left + 1)) $((top + 4)) mousedown 1 mousemove $((left + width + 10)) $((top + height + 8)) mouseup 1
  sleep 0.3
  xclip -o -selection primary -t UTF8_STRING 2>/dev/null
}
open_menu() { xdotool mousemove $icon click 3; sleep 0.6; }

# --- an X server and a tray ---------------------------------------------------------------------
start_x_server 1024x768
start_tray 120

echo "# tray icon and menu"
printf 'eins' >"$data/Cache/afp000001.afpbin"
printf 'zwei' >"$data/Cache/afp000002.afpbin"
"$melvane" >"$work/melvane1.out" 2>"$work/melvane1.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 tray_icon_centre Melvane
icon=$(tray_icon_centre Melvane)
check_not "the icon docks in the tray" "icon at ${icon:-nowhere}" "nowhere"
[[ -n "$icon" ]] || { cat "$work/melvane1.err"; exit 1; }
check_not "no progress lines with a window" "$(cat "$work/melvane1.err")" "Status:"
wait_for 20 has_window Melvane  # the cache update window

count_windows() { xdotool search --onlyvisible --class Melvane 2>/dev/null | wc -l; }
more_windows_than() { (($(count_windows) > $1)); }
before=$(count_windows)
open_menu
wait_for 5 more_windows_than "$before"
check "a right click opens the menu" "windows $before -> $(count_windows)" "windows $before -> $((before + 1))"

echo "# folder information"
xdotool key Down Right; sleep 0.3
xdotool key Up Return  # the last entry of "Konfiguration"
wait_for 5 has_window Information
text=$(box_text Information)
check "the folder message names the program folder" "$text" "Das Programm wurde aus folgendem Pfad gestartet:"
check "the folder message names the data folder" "$text" $'Daten werden derzeit in folgendem Verzeichnis abgelegt:\n'"$data"
xdotool key Return
wait_for 5 no_window Information

echo "# deleting the local cache"
open_menu
xdotool key Down Right; sleep 0.3
xdotool key Up Up Return  # "Lokalen Cache löschen"
wait_for 5 has_window "Bestätigung"
text=$(box_text "Bestätigung")
check "the cache question is asked" "$text" "Wollen Sie den lokalen Cache jetzt löschen?"
check "nothing is deleted before the answer" "files $(ls "$data/Cache" | wc -l)." "files 2."
xdotool key alt+j
wait_for 5 has_window Information
text=$(box_text Information)
check "the cache is reported deleted" "$text" "Cache erfolgreich gelöscht"
xdotool key Return
check_empty "Yes empties the cache folder" "$(ls -A "$data/Cache")"
check_not "Yes empties the cache folder (none left)" "$(ls -A "$data/Cache")" "afp"

echo "# Beenden"
open_menu
xdotool key Up Return  # the last entry: "Beenden"
wait_exit "$melvane_pid" 30
check_exit "Beenden ends with exit code 0" "$exit_code" 0
saved=$(cat "$ini")
check "the configuration is saved: debug start" "$saved" "DebugStart=0"
check "the configuration is saved: window position" "$saved" "[FORM_Mainform]"
check "the configuration is saved: scaled size" "$saved" "WIDTH_SCALED=250"
check "the configuration keeps the service address" "$saved" "BaseURL=http://127.0.0.1:1/v2/"
check "the start was counted" "$saved" "UCOUNT=1"

echo "# SIGTERM ends the desktop shell like the session's end"
"$melvane" >"$work/melvane2.out" 2>"$work/melvane2.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 tray_icon_centre Melvane
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 30
check_exit "SIGTERM: exit code 0" "$exit_code" 0
check "SIGTERM: the configuration is saved" "$(cat "$ini")" "UCOUNT=2"

echo "# no tray: the stand-in window"
kill "$tray_pid"; wait "$tray_pid" 2>/dev/null
wait_for 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\""'
"$melvane" >"$work/melvane3.out" 2>"$work/melvane3.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 has_window "Melvane"
sleep 5
visible_melvane() { xdotool search --onlyvisible --name '^Melvane$' 2>/dev/null | wc -l; }
check "no stand-in window before 10 s" "windows $(visible_melvane)" "windows 1"  # the update window
wait_for 12 test "$(visible_melvane)" -eq 2
check "after 10 s without a tray a small window stands in" "windows $(visible_melvane)" "windows 2"
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 30
check_exit "stand-in run: exit code 0" "$exit_code" 0

echo "# the X server goes away (a log-out without a session manager)"
launch_x_server 800x600 2
xvfb2_pid=$x_pid
# What only the close writes is taken out first.
awk '/^\[/ { skip = ($0 == "[FORM_Mainform]") } !skip && !/^DebugStart=/' "$ini" >"$ini.new" && mv "$ini.new" "$ini"
DISPLAY="$x_display" "$melvane" >"$work/melvane6.out" 2>"$work/melvane6.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 test -S "$MELVANE_PIPE"
sleep 1
kill "$xvfb2_pid"
wait_exit "$melvane_pid" 30
check_exit "the program ends with the display (Qt's exit code 1, no abort)" "$exit_code" 1
saved=$(cat "$ini")
check "the configuration is saved: debug start" "$saved" "DebugStart=0"
check "the configuration is saved: window position" "$saved" "[FORM_Mainform]"
check "the request service closed its socket" "socket $(test -e "$MELVANE_PIPE" && echo left || echo gone)" "socket gone"

echo "# no display"  # no X server has this number
DISPLAY=":99999" "$melvane" >"$work/melvane4.out" 2>"$work/melvane4.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 grep -q "Status: Abgebrochen" "$work/melvane4.err"
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 30
out="$(cat "$work/melvane4.err") exit $exit_code"
check "a display that cannot be opened is named" "$out" "Die Anzeige konnte nicht geöffnet werden"
check_not "without Qt's advice to reinstall" "$out" "Reinstalling"
check "then the server runs headless" "$out" "Status: Abgebrochen"
check_exit "and ends on SIGTERM" "$exit_code" 0

echo "# --headless beside a display"
"$melvane" --headless >"$work/melvane5.out" 2>"$work/melvane5.err" &
melvane_pid=$!; pids+=("$melvane_pid")
wait_for 20 grep -q "Status: Abgebrochen" "$work/melvane5.err"
check "--headless writes progress lines" "$(cat "$work/melvane5.err")" "Status: Abfrage der Cache Informationen"
check "--headless opens no window" "windows $(xdotool search --class Melvane 2>/dev/null | wc -l)" "windows 0"
kill -TERM "$melvane_pid"
wait_exit "$melvane_pid" 30
check_exit "--headless: exit code 0" "$exit_code" 0

if ((failed > 0)); then
  for err in "$work"/melvane*.err; do echo "--- $(basename "$err"):"; tail -20 "$err"; done
fi
echo "desktop end-to-end: $passed passed, $failed failed"
((failed == 0))
