#!/usr/bin/env bash
# Builds the Debian package, installs it into a scratch root with dpkg, checks
# what it put there, verifies the systemd unit, and purges it again.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/lbsyncd_*.deb)

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# The scratch root has none of the libraries the package depends on.
dpkg_root() { dpkg --root="$root" --force-depends --force-script-chrootless "$@" >/dev/null 2>&1; }

dpkg_root -i "$deb" || fail "dpkg -i"
[[ -x "$root/usr/bin/lbsyncd" ]] || fail "no /usr/bin/lbsyncd"
[[ -f "$root/usr/lib/systemd/system/lbsyncd.service" ]] || fail "no unit"
[[ $(stat -c %a "$root/etc/default/lbsyncd") == 600 ]] || fail "environment file is not 0600"
grep -qx /etc/default/lbsyncd "$root/var/lib/dpkg/info/lbsyncd.conffiles" || fail "environment file is not a conffile"
"$root/usr/bin/lbsyncd" -h 2>&1 | head -1 | grep -q "^Usage of " || fail "installed binary does not run"

# Verify the unit as installed, with its paths pointing into the scratch root.
sed "s|/usr/bin/lbsyncd|$root/usr/bin/lbsyncd|; s|/etc/default/lbsyncd|$root/etc/default/lbsyncd|" \
  "$root/usr/lib/systemd/system/lbsyncd.service" >"$work/lbsyncd.service"
systemd-analyze verify "$work/lbsyncd.service" || fail "systemd-analyze verify"
grep -q '^ExecStart=/usr/bin/lbsyncd$' "$root/usr/lib/systemd/system/lbsyncd.service" || fail "ExecStart takes arguments"

dpkg_root --purge lbsyncd || fail "dpkg --purge"
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -type d)
[[ -z "$left" ]] || fail "left behind after purge: $left"
echo "package installs, verifies and purges cleanly"
