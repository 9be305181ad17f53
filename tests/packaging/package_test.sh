#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it into a scratch
# root with dpkg, checks what it put there, verifies the systemd unit, and
# purges it again.
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/lbsyncd_*.deb)

# Built for the release it was built on: the version names it, and every
# dependency (from dpkg-shlibdeps) is met by this host's installed packages,
# which come from that release.
version=$(dpkg-deb -f "$deb" Version)
release=$(. /etc/os-release && [[ ${ID:-} == debian && ${VERSION_ID:-} =~ ^[0-9]+$ ]] && echo "$VERSION_ID" || true)
if [[ -n $release ]]; then
  [[ $version == *+deb${release}u1 ]] || fail "version $version does not name Debian $release"
fi
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "no shared-library dependencies: $depends"
unmet=$(dpkg-checkbuilddeps -d "$depends" /dev/null 2>&1) || fail "dependencies not met on this host: $unmet"

# No error or warning; the package's own overrides (the 0600 settings file)
# are applied by lintian.
if ! lint=$(lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1); then
  fail "lintian: $lint"
fi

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
# The package resumes from the state directory; the binary's default does not.
grep -qx 'LBSYNCD_RESUME=1' "$root/etc/default/lbsyncd" || fail "environment file does not turn the resume on"
help=$(env -i "$root/usr/bin/lbsyncd" -h 2>&1) || fail "installed binary does not run"
[[ $help == "Usage of "* ]] || fail "installed binary does not print its help"

# The manual page lists exactly the options the installed binary has, with
# the same help texts and built-in defaults.
man_page="$root/usr/share/man/man8/lbsyncd.8.gz"
[[ -f $man_page ]] || fail "no manual page"
# Rendered as a reader sees it, with lines joined and spaces squeezed.
man_text=$(man -l -E UTF-8 -Tutf8 "$man_page" 2>&1 | sed 's/.\x08//g' | tr -s ' \t\n' '   ')
grep -q "Keys and documents\|KEYS AND DOCUMENTS" <<<"$man_text" || fail "manual page does not render: $man_text"
man_options=$(zcat "$man_page" | sed -n 's/^\.BI \\-\([^ ]*\) .*/\1/p' | sed 's/\\-/-/g')
help_options=$(sed -n 's/^  -\([^ ]*\) .*/\1/p' <<<"$help")
[[ $man_options == "$help_options" ]] || fail "manual page options: $man_options; lbsyncd -h: $help_options"
while IFS= read -r text; do
  [[ $man_text == *"$(tr -s ' \t' '  ' <<<"$text")"* ]] || fail "manual page lacks the help text: $text"
done < <(sed -n 's/^    \t//p' <<<"$help")

# Verify the unit as installed, with its paths pointing into the scratch root.
sed "s|/usr/bin/lbsyncd|$root/usr/bin/lbsyncd|; s|/etc/default/lbsyncd|$root/etc/default/lbsyncd|" \
  "$root/usr/lib/systemd/system/lbsyncd.service" >"$work/lbsyncd.service"
# Its Documentation= names the manual page, which only the scratch root has.
MANPATH="$root/usr/share/man" systemd-analyze verify "$work/lbsyncd.service" || fail "systemd-analyze verify"
grep -q '^ExecStart=/usr/bin/lbsyncd$' "$root/usr/lib/systemd/system/lbsyncd.service" || fail "ExecStart takes arguments"

dpkg_root --purge lbsyncd || fail "dpkg --purge"
# The service's user stays, as Debian's packages leave theirs.
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -type d \
  -not -regex '\./etc/\(passwd\|group\|shadow\|gshadow\)-?\|\./etc/\.pwd\.lock')
[[ -z "$left" ]] || fail "left behind after purge: $left"
echo "package installs, verifies and purges cleanly"
