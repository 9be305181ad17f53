#!/usr/bin/env bash
# The systemd unit and what the package does around it: the unit verifies and
# keeps its exposure low; the package's scripts link HAProxy's name for the
# blocklist to the daemon's state directory, move a list that an earlier
# version wrote in place, and undo both on purge; and the daemon's view of
# /etc/haproxy (its state directory bound over it) holds after the Data Plane
# API replaces haproxy.cfg by a rename.
# Usage: unit_test.sh PACKAGING_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# --- The unit: systemd-analyze verify and security -------------------------
# ExecStart and the manual page exist only once the package is installed.
sed "s|^ExecStart=/usr/bin/lbsyncd$|ExecStart=/bin/true|; /^Documentation=/d" "$src/lbsyncd.service" \
  >"$work/lbsyncd.service"
grep -q '^ExecStart=/bin/true$' "$work/lbsyncd.service" || fail "ExecStart is not /usr/bin/lbsyncd alone"
verify=$(systemd-analyze verify "$work/lbsyncd.service" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=true "$work/lbsyncd.service" 2>&1) || fail "security: $security"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }' || fail "exposure $exposure above 1.5: $security"
grep -q '✓ User=/DynamicUser=' <<<"$security" || fail "the unit runs as root: $security"
for d in 'User=lbsyncd' 'StateDirectory=lbsyncd' 'BindPaths=/var/lib/lbsyncd:/etc/haproxy' 'ProtectSystem=strict'; do
  grep -qx "$d" "$src/lbsyncd.service" || fail "the unit lacks $d"
done
if grep -Eq '^(ReadWritePaths|ReadOnlyPaths)=.*/etc/haproxy' "$src/lbsyncd.service"; then
  fail "the unit mounts parts of /etc/haproxy, which renames undo"
fi

# --- postinst and postrm, in a scratch root --------------------------------
# new_root: a scratch root with what the package would have put there.
root="$work/root"
new_root() {
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/usr/lib/sysusers.d"
  cp "$src/lbsyncd.sysusers" "$root/usr/lib/sysusers.d/lbsyncd.conf"
}
new_root
mkdir -p "$root/etc/haproxy"
# As dpkg runs them.
export DPKG_MAINTSCRIPT_PACKAGE=lbsyncd
printf '192.0.2.1\n' >"$root/etc/haproxy/www-blocklist"
for f in haproxy.cfg www-blocklist123 www-blocklist0123 www-blocklist4294967296 www-blocklist12a; do
  : >"$root/etc/haproxy/$f"
done
DPKG_ROOT=$root sh "$src/postinst" configure || fail "postinst"
DPKG_ROOT=$root sh "$src/postinst" configure || fail "postinst, a second time"
[[ $(readlink "$root/etc/haproxy/www-blocklist") == /var/lib/lbsyncd/www-blocklist ]] || fail "no link to the list"
[[ $(cat "$root/var/lib/lbsyncd/www-blocklist") == 192.0.2.1 ]] || fail "the earlier list was not moved"
left=$(cd "$root/etc/haproxy" && ls)
# Only root's files go, and only as root they are root's.
[[ $(id -u) != 0 || $left == $'haproxy.cfg\nwww-blocklist\nwww-blocklist0123\nwww-blocklist12a\nwww-blocklist4294967296' ]] ||
  fail "postinst removed other files than the earlier version's temporary ones: $left"
grep -q '^lbsyncd:' "$root/etc/passwd" || fail "postinst made no user lbsyncd"
DPKG_ROOT=$root sh "$src/postrm" purge || fail "postrm purge"
# HAProxy's configuration may still name the list: an empty one stays in the link's place.
[[ -f $root/etc/haproxy/www-blocklist && ! -L $root/etc/haproxy/www-blocklist && ! -s $root/etc/haproxy/www-blocklist ]] ||
  fail "purge did not leave an empty list in the link's place"
[[ ! -e $root/var/lib/lbsyncd ]] || fail "purge left the state directory"
[[ -e $root/etc/haproxy/haproxy.cfg ]] || fail "purge removed HAProxy's files"
# A fresh install: the link and an empty list behind it, which a purge
# without HAProxy takes away; a link the operator made is left alone.
new_root
DPKG_ROOT=$root sh "$src/postinst" configure || fail "postinst on a fresh root"
[[ -L $root/etc/haproxy/www-blocklist && -f $root/var/lib/lbsyncd/www-blocklist && ! -s $root/var/lib/lbsyncd/www-blocklist ]] ||
  fail "fresh install: no link, or no empty list"
DPKG_ROOT=$root sh "$src/postrm" purge || fail "postrm purge on a fresh root"
[[ ! -e $root/etc/haproxy/www-blocklist && ! -L $root/etc/haproxy/www-blocklist ]] || fail "purge without HAProxy left a list"
ln -sfn /elsewhere "$root/etc/haproxy/www-blocklist"
DPKG_ROOT=$root sh "$src/postinst" configure && DPKG_ROOT=$root sh "$src/postrm" purge || fail "scripts"
[[ $(readlink "$root/etc/haproxy/www-blocklist") == /elsewhere ]] || fail "the operator's link was replaced"

# --- The daemon's /etc/haproxy across a rename by the Data Plane API --------
if [[ $(id -u) != 0 ]]; then
  echo "unit verifies and the package's scripts behave (the namespace checks need root)"
  exit 0
fi
chmod 0755 "$work"
etc="$work/etc-haproxy" state="$work/state"
mkdir -p "$etc" "$state"
printf 'global\n' >"$etc/haproxy.cfg"
chown 65534:65534 "$state" && chmod 0750 "$state"
# The daemon's side: a namespace where the state directory stands over
# /etc/haproxy, entered before the rename and looked at after it, as the
# service's user (here: nobody).
unshare -m --propagation private sh -c '
  mount --bind "$2" "$1" && : >"$3/ready"
  while [ ! -e "$3/go" ]; do sleep 0.05; done
  exec setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
    ls -A \"\$1\"
    echo 192.0.2.9 >\"\$1/www-blocklist7\" && mv \"\$1/www-blocklist7\" \"\$1/www-blocklist\" && echo wrote
    cat \"\$1/haproxy.cfg\" 2>/dev/null || echo no-haproxy.cfg
    { echo x >>\"\$2/outside.cfg\"; } 2>/dev/null || echo not-writable
  " sh "$1" "$3"' sh "$etc" "$state" "$work" >"$work/seen" 2>&1 &
daemon=$!
for _ in $(seq 200); do [[ -e $work/ready ]] && break; sleep 0.05; done
[[ -e $work/ready ]] || fail "the namespace did not come up: $(cat "$work/seen")"
# The Data Plane API's way of writing haproxy.cfg: a new file renamed over it.
printf 'global\n    # rewritten\n' >"$etc/haproxy.cfg.new" && mv "$etc/haproxy.cfg.new" "$etc/haproxy.cfg"
: >"$work/outside.cfg"
: >"$work/go"
wait "$daemon" || fail "the daemon's side failed: $(cat "$work/seen")"
[[ $(cat "$work/seen") == $'wrote\nno-haproxy.cfg\nnot-writable' ]] ||
  fail "the daemon's view of /etc/haproxy: $(cat "$work/seen")"
[[ $(cat "$state/www-blocklist") == 192.0.2.9 && $(stat -c %u "$state/www-blocklist") == 65534 ]] ||
  fail "the list is not the service user's, in its state directory"
[[ $(cat "$etc/haproxy.cfg") == $'global\n    # rewritten' && ! -e $etc/www-blocklist ]] ||
  fail "the host's /etc/haproxy changed"
echo "unit verifies, the package's scripts behave, and the daemon's /etc/haproxy holds across renames"
