#!/usr/bin/env bash
# The systemd units as `cmake --install` puts them: they name the installed programs and pass
# `systemd-analyze verify`. Skipped (77) where systemd-analyze is missing.
#   systemd_units_test.sh BUILD_DIR
set -uo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" units
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1
check "install succeeds" "$(tail -1 "$work/install.out")" "Installing"
user_unit="$prefix/lib/systemd/user/melvane.service"
system_unit="$prefix/lib/systemd/system/melvane-service.service"
check "user unit runs the installed server headless" "$(grep '^ExecStart=' "$user_unit")" "ExecStart=$prefix/bin/Melvane --headless"
check "system unit runs the installed service" "$(grep '^ExecStart=' "$system_unit")" "ExecStart=$prefix/bin/MelvaneService --db %S/melvane-service/titles.sqlite"
for option in NoNewPrivileges=yes PrivateTmp=yes ProtectHome=yes DynamicUser=yes ProtectSystem=strict; do
  check "system unit: $option" "$(cat "$system_unit")" $'\n'"$option"$'\n'
done
check "user unit: NoNewPrivileges=yes" "$(cat "$user_unit")" $'\nNoNewPrivileges=yes\n'
out=$(systemd-analyze verify "$system_unit" 2>&1); code=$?
check "system unit verifies" "exit $code $out" "exit 0"
mkdir -p "$work/runtime"; chmod 700 "$work/runtime"
out=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$user_unit" 2>&1); code=$?
check "user unit verifies" "exit $code $out" "exit 0"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
