#!/usr/bin/env bash
# Desktop integration as `cmake --install` puts it: the menu and autostart entries name the
# installed programs of the prefix given when installing (not the configured one), the autostart
# entry lies where desktops look for it, the icon sizes and the manual beside the program are
# there, and the entries pass desktop-file-validate.
#   desktop_install_test.sh BUILD_DIR CLIENTS_BUILT(yes|no)
set -uo pipefail
build=$1 clients_built=$2

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" desktop-install
manual_built=$([[ -f "$build/src/server/Melvane/Melvane_Handbuch.pdf" ]] && echo yes || echo no)

# install_into ROOT PREFIX: the files of PREFIX below ROOT (DESTDIR)
install_into() {
  DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$work/install.out" 2>&1
  check_exit "install into $2 succeeds" "$?" 0
}
exec_line() { grep -h '^Exec=' "$1" 2>/dev/null; }

# prefix /usr (a package): the autostart entry goes to /etc/xdg/autostart
root="$work/root"
install_into "$root" /usr
check "menu entry runs the installed server" "$(exec_line "$root/usr/share/applications/melvane.desktop")" "Exec=/usr/bin/Melvane"
check "autostart entry below /etc/xdg" "$(exec_line "$root/etc/xdg/autostart/melvane.desktop")" "Exec=/usr/bin/Melvane"
check "bin/Melvane leads to the program folder" "$(readlink "$root/usr/bin/Melvane")" "../libexec/Melvane/Melvane"
check "the program is in its folder" "$(test -x "$root/usr/libexec/Melvane/Melvane" && echo yes)" "yes"
for size in 16 22 24 32 48 64 128 256; do
  check "icon ${size}x${size}" "$(identify -format '%m %wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/melvane.png" 2>&1)" "PNG ${size}x${size}"
done
check "scalable icon" "$(head -c 300 "$root/usr/share/icons/hicolor/scalable/apps/melvane.svg")" "<svg"
if [[ $manual_built == yes ]]; then
  check "the manual lies beside the program" "$(head -c 5 "$root/usr/libexec/Melvane/Melvane_Handbuch.pdf")" "%PDF-"
fi
entries=("$root/usr/share/applications/melvane.desktop" "$root/etc/xdg/autostart/melvane.desktop")
if [[ $clients_built == yes ]]; then
  gui="$root/usr/share/applications/melvane-clientgui.desktop"
  check "client entry opens the file it is given" "$(exec_line "$gui")" "Exec=/usr/bin/MelvaneClientGUI %f"
  check "client entry is offered for audio files" "$(grep '^MimeType=' "$gui")" "audio/mpeg;"
  entries+=("$gui")
fi
# desktop-file-utils is installed by the set-up; without it this check fails (exit code 127).
out=$(desktop-file-validate "${entries[@]}" 2>&1); code=$?
check_exit "entries validate" "$code" 0
[[ $code == 0 ]] || echo "     $out"

# another prefix: everything below it
prefix="$work/prefix"
install_into "" "$prefix"
check "menu entry of another prefix" "$(exec_line "$prefix/share/applications/melvane.desktop")" "Exec=$prefix/bin/Melvane"
check "autostart entry below the prefix" "$(exec_line "$prefix/etc/xdg/autostart/melvane.desktop")" "Exec=$prefix/bin/Melvane"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
