#!/usr/bin/env bash
# The Debian package: it builds from the build tree, holds the executable in the state folder with a link on
# the PATH, the unit and the console command, its maintainer scripts are valid shell, and
# `systemd-analyze verify` accepts its unit.
# Usage: package_test.sh CPACK CPACK_CONFIG
set -euo pipefail

cpack="$1"
config="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/corvel-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$cpack" --config "$config" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not build the package" >&2
    exit 1
}
packages=("$work"/corvel-server_*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || {
    ls -l "$work" >&2
    echo "FAIL: expected one corvel-server_*.deb" >&2
    exit 1
}
deb="${packages[0]}"

contents="$(dpkg-deb -c "$deb")"
# path, then what `dpkg-deb -c` shows for it: the mode's first character and, for a link, its target.
while read -r path kind target; do
    line="$(grep -E " \./${path#/}( |$)" <<<"$contents" || true)"
    if [ -z "$line" ]; then
        fail "the package lacks $path"
    elif [ "${line:0:1}" != "$kind" ]; then
        fail "$path is not of kind $kind: $line"
    elif [ -n "$target" ] && [[ "$line" != *" -> $target" ]]; then
        fail "$path does not link to $target: $line"
    fi
done <<'FILES'
/var/lib/corvel-server/corvel-server - 
/usr/bin/corvel-server l /var/lib/corvel-server/corvel-server
/usr/bin/corvel-console - 
/usr/lib/systemd/system/corvel-server.service - 
FILES
grep -E '^-rwxr-xr-x .* \./(var/lib/corvel-server/corvel-server|usr/bin/corvel-console)$' <<<"$contents" |
    wc -l | grep -qx 2 || fail "the executable and the console command must be mode 0755"

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    if [ ! -x "$work/control/$script" ]; then
        fail "no executable maintainer script $script"
    elif ! sh -n "$work/control/$script"; then
        fail "$script is no valid shell"
    fi
done
grep -q '^Depends:.*adduser' "$work/control/control" || fail "postinst runs adduser, so the package depends on it"

unit="$work/root/usr/lib/systemd/system/corvel-server.service"
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed; the unit is not verified"
elif ! output="$(systemd-analyze verify "$unit" 2>&1)"; then
    fail "systemd-analyze verify failed: $output"
elif grep -qF "corvel-server" <<<"$output"; then
    # Warnings about its own settings (an unknown key, a value it cannot parse) do not fail the command.
    fail "systemd-analyze verify warned about the unit: $output"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb"): OK"
