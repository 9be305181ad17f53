#!/usr/bin/env bash
# The Debian package as an operator runs it: a root of the package's Debian
# release, booted by systemd-nspawn with systemd as its PID 1 on a throw-away
# overlay (the root itself is never changed), with Debian's own etcd and
# HAProxy units and the Data Plane API emulator as a unit driving that
# HAProxy. The package is installed with apt and checked as an operator
# would: start and readiness, a spec applied, the blocklist read by HAProxy,
# the service's view of the host, journal priorities, a stop and a kill
# during an apply, an etcd that is down, upgrade, removal, purge and
# reinstall. Prints one line per check and "N passed, M failed" last.
#
#   boot_test.sh ROOT PACKAGE EMULATOR
#
# ROOT: a root of the release (scripts/test-in-release's); PACKAGE: the .deb
# built for it; EMULATOR: the dataplane-emulator built for it. Needs root,
# systemd-nspawn and overlayfs; scripts/test-boot gets all three ready.
set -euo pipefail

if [[ -z ${BOOT_TEST_NAMESPACE:-} ]]; then
  # Mounts of its own, so that the overlay goes however the test ends.
  BOOT_TEST_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

root=$1 deb=$2 emulator=$3
work=$(mktemp -d /var/tmp/lbsyncd-boot.XXXXXX)
merged=$work/merged
nspawn=""

cleanup() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    # SIGTERM asks nspawn for an orderly shutdown of the container.
    kill -TERM "$nspawn" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  umount -R "$merged" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
# check NAME COMMAND...: one check, its outcome on a line.
check() {
  local name=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok - $name"
    # Lines that start with "# " are measurements, shown either way.
    grep '^# ' <<<"$out" | sed 's/^/    /' || true
  else
    failed=$((failed + 1))
    echo "FAIL - $name"
    sed 's/^/    /' <<<"$out"
  fi
}

# --- The root, on an overlay, made ready to boot -----------------------------
mkdir -p "$work/upper" "$work/work" "$merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$merged"
# What an operator's host has and a minimal root lacks: /etc/hosts (etcd
# looks up localhost), and services that may start (the root that
# test-in-release makes forbids it).
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$merged/etc/hosts"
rm -f "$merged/usr/sbin/policy-rc.d"
echo lbsyncd-boot >"$merged/etc/hostname"
mkdir -p "$merged/opt/boot"
cp "$deb" "$merged/opt/boot/lbsyncd.deb"
cp "$emulator" "$merged/opt/boot/dataplane-emulator"

# The same package with a higher version, for the upgrade.
mkdir -p "$work/next"
dpkg-deb -R "$deb" "$work/next/pkg"
sed -i 's/^Version: .*/&+next1/' "$work/next/pkg/DEBIAN/control"
dpkg-deb -b "$work/next/pkg" "$merged/opt/boot/lbsyncd-next.deb" >/dev/null

# HAProxy's configuration as the emulator writes it: frontends that use the
# list, and the backends of two specs (web/demo, and web/slow whose server
# requests the emulator answers late, so that an apply lasts seconds).
cat >"$merged/opt/boot/haproxy-template.cfg" <<'EOF'
global
    maxconn 100

defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s

frontend www
    bind 127.0.0.1:9080
    tcp-request connection reject if { src -f /etc/haproxy/www-blocklist }
    default_backend web--demo--80

backend web--demo--80
    balance roundrobin

backend web--slow--80
    balance roundrobin
EOF
cat >"$merged/etc/systemd/system/dataplane-emulator.service" <<'EOF'
[Unit]
Description=Data Plane API emulator driving HAProxy
Requires=haproxy.service
After=haproxy.service

[Service]
ExecStart=/opt/boot/dataplane-emulator --listen 127.0.0.1:5555 \
  --haproxy-template /opt/boot/haproxy-template.cfg --haproxy-config /etc/haproxy/haproxy.cfg \
  --haproxy-master-socket /run/haproxy-master.sock --delay .*/backends/web--slow--80/servers/?=4000
EOF
# A server behind web--demo--80 that answers with its name.
cat >"$merged/etc/systemd/system/responder.service" <<'EOF'
[Service]
ExecStart=/usr/bin/python3 -c "import socket\nsrv = socket.create_server(('127.0.0.1', 8081))\nwhile True:\n    c, _ = srv.accept()\n    c.sendall(b's1\\n')\n    c.close()"
EOF

# --- Boot ---------------------------------------------------------------------
# The container gets the unified cgroup hierarchy whatever the host's: newer
# systemd (sid's) refuses to run on the legacy one.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b --register=no --keep-unit --private-network --console=passive -q \
  -D "$merged" -M lbsyncd-boot >"$work/console.log" 2>&1 &
nspawn=$!
# The container's PID 1 is the child of nspawn that runs systemd (nspawn
# may have short-lived children of its own first).
init=""
for _ in $(seq 300); do
  init=$(pgrep -P "$nspawn" -x systemd | head -n1 || true)
  [[ -n $init ]] && break
  sleep 0.1
done
[[ -n $init ]] || { cat "$work/console.log"; echo "0 passed, 1 failed"; exit 1; }

# in_box COMMAND...: COMMAND in the container, as root, with a plain environment.
in_box() {
  nsenter -t "$init" -m -u -i -n -p -C -r -w -- /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# box SCRIPT: a bash script in the container.
box() {
  local helpers=(waitfor ms hap_cli connect_from mark after_mark)
  in_box /bin/bash -c "set -euo pipefail; $(declare -f "${helpers[@]}"); export -f ${helpers[*]}; $1"
}

# Helpers for the scripts run in the container.
# waitfor SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
ms() { date +%s%3N; }
# hap_cli COMMAND: HAProxy's master CLI, which answers once the client is done sending.
hap_cli() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect("/run/haproxy-master.sock")
s.sendall(sys.argv[1].encode() + b"\n")
s.shutdown(socket.SHUT_WR)
out = b""
while True:
    b = s.recv(4096)
    if not b:
        break
    out += b
print(out.decode())' "$1"
}
# mark: the daemon's journal so far; after_mark MARK: its records since.
mark() { journalctl -u lbsyncd -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
after_mark() { journalctl -u lbsyncd --after-cursor "$1" -o cat; }
# connect_from SOURCE: what a connection from SOURCE to the frontend gets.
connect_from() {
  python3 -c 'import socket, sys
s = socket.socket()
s.settimeout(5)
try:
    s.bind((sys.argv[1], 0))
    s.connect(("127.0.0.1", 9080))
    print(s.recv(64).decode().strip() or "(refused)")
except OSError:
    print("(refused)")' "$1"
}

# Booted once systemd says so; before its bus is up, it cannot say anything.
state=""
for _ in $(seq 600); do
  state=$(in_box systemctl is-system-running --wait 2>&1 || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.2
done
[[ $state == running || $state == degraded ]] || {
  cat "$work/console.log"
  echo "boot: $state"
  echo "0 passed, 1 failed"
  exit 1
}
release=$(box '. /etc/os-release && echo "$PRETTY_NAME, systemd $(systemctl --version | sed -n "1s/systemd \([0-9]*\).*/\1/p")"')
echo "# booted $release"

# --- Install ------------------------------------------------------------------
prefix=/lb.example.net/
check "apt installs the package" box 'apt-get install -y -q /opt/boot/lbsyncd.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }'
check "the list exists from install on, empty, and HAProxy starts with an acl that names it" box '
  [[ -f /etc/haproxy/www-blocklist && ! -s /etc/haproxy/www-blocklist ]]
  cp /opt/boot/haproxy-template.cfg /etc/haproxy/haproxy.cfg
  systemctl restart haproxy
  systemctl start etcd responder dataplane-emulator
  waitfor 10 curl -fs http://127.0.0.1:5555/v3/services/haproxy/configuration/version >/dev/null'

check "enable --now: ready within seconds, with a status that says what is watched" box '
  start=$(ms)
  systemctl enable --now lbsyncd 2>/dev/null
  took=$(($(ms) - start))
  echo "# ready after $took ms"
  ((took < 10000))
  status=$(systemctl show -p StatusText --value lbsyncd)
  echo "$status"
  [[ $status == "watching '"$prefix"'config; no spec handled yet" ]]'

# --- The daemon's work ------------------------------------------------------
check "a spec is applied and its status written" box '
  etcdctl put '"$prefix"'config/web/demo/spec "{\"80\":{\"endpoints\":{\"s1\":{\"address\":\"127.0.0.1\",\"port\":8081}}}}" >/dev/null
  waitfor 20 bash -c "etcdctl get --print-value-only '"$prefix"'config/web/demo/status | grep -qx \"{\\\"specVersion\\\":1,\\\"active\\\":1,\\\"failure\\\":0,\\\"addresses\\\":null}\""
  grep -q "server s1 127.0.0.1:8081" /etc/haproxy/haproxy.cfg
  [[ $(systemctl show -p StatusText --value lbsyncd) == *"last spec web/demo version 1 applied" ]]'

check "the blocklist is written and HAProxy's master reads it on reload" box '
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  etcdctl put '"$prefix"'acls/www/blocklist "{\"_time\":\"$now\",\"src_ip\":\"127.0.0.2\"}
{\"_time\":\"$now\",\"src_ip\":\"192.0.2.7\"}
{\"_time\":\"2000-01-01T00:00:00Z\",\"src_ip\":\"192.0.2.8\"}" >/dev/null
  waitfor 10 grep -qx 192.0.2.7 /etc/haproxy/www-blocklist
  [[ $(cat /etc/haproxy/www-blocklist) == $'"'"'127.0.0.2\n192.0.2.7'"'"' ]]
  systemctl reload haproxy
  waitfor 10 bash -c "[[ \$(hap_cli \"@1 show acl /etc/haproxy/www-blocklist\" | grep -c \"^0x\") == 2 ]]"
  [[ $(connect_from 127.0.0.1) == s1 ]]
  [[ $(connect_from 127.0.0.2) == "(refused)" ]]'

check "journal priorities follow the levels; the JSON stays as it is" box '
  etcdctl put '"$prefix"'config/web/demo/spec "not json" >/dev/null
  etcdctl del '"$prefix"'config/web/demo/spec >/dev/null
  shown() { journalctl -u lbsyncd -o export | grep -a "^PRIORITY=\|^MESSAGE=" | tail -6; }
  waitfor 10 bash -c "journalctl -u lbsyncd -p warning -o cat | grep -q \"\\\"msg\\\":\\\"spec deleted\\\"\"" || { shown; exit 1; }
  # grep -c reads to the end: -q would stop early and, under pipefail, fail
  # the pipeline whenever journalctl still had lines to write.
  journalctl -u lbsyncd -p err -o cat | grep -c "^{\"level\":\"error\",.*\"msg\":\"invalid spec\"" >/dev/null || { shown; exit 1; }
  [[ $(journalctl -u lbsyncd -p warning -o cat | grep -c "\"level\":\"info\"") == 0 ]]
  journalctl -u lbsyncd -p info -o cat | grep -c "^{\"level\":\"info\",.*\"msg\":\"watch returned\"" >/dev/null'

check "the service sees its state directory as /etc/haproxy, and neither haproxy.cfg nor /root nor /home" box '
  pid=$(systemctl show -p MainPID --value lbsyncd)
  inside() { nsenter -t "$pid" -m "$@"; }
  echo "# it sees in /etc/haproxy: $(inside ls -A /etc/haproxy | tr "\n" " ")"
  ! inside test -e /etc/haproxy/haproxy.cfg
  [[ -z $(inside ls -A /root 2>/dev/null) && -z $(inside ls -A /home 2>/dev/null) ]]
  [[ $(stat -c %U /var/lib/lbsyncd/www-blocklist) == lbsyncd ]]'

# The unit's sandbox, with a probe in place of the daemon: what the service's
# user can do in the directory whose list root reads.
check "the service can make no link, FIFO or device where root reads the list" box '
  sed -e "s|^ExecStart=.*|ExecStart=/bin/sh /opt/boot/probe|" -e "s|^Type=.*|Type=oneshot|" -e "/^Restart/d" -e "/^\[Install\]/,\$d" \
    /usr/lib/systemd/system/lbsyncd.service >/run/systemd/system/lbsyncd-probe.service
  cat >/opt/boot/probe <<"EOF"
cd /etc/haproxy
echo x >probe-file && echo made-file
ln -s /etc/shadow probe-symlink 2>/dev/null && echo made-symlink
ln probe-file probe-hardlink 2>/dev/null && echo made-hardlink
mkfifo probe-fifo 2>/dev/null && echo made-fifo
mknod probe-null c 1 3 2>/dev/null && echo made-device
rm -f probe-file
exit 0
EOF
  systemctl daemon-reload
  systemctl start lbsyncd-probe
  out=$(journalctl -u lbsyncd-probe -o cat | grep ^made- || true)
  echo "$out"
  [[ $out == made-file ]]
  [[ -z $(find /var/lib/lbsyncd -name "probe-*") ]]'
check "systemd-analyze security: exposure 1.5 or less" box '
  e=$(systemd-analyze security lbsyncd | sed -n "s/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p")
  echo "exposure $e"
  awk -v e="$e" "BEGIN { exit !(e != \"\" && e <= 1.5) }"'

# --- Stops and kills during an apply ------------------------------------------
check "systemctl stop during an apply aborts it and ends within seconds" box '
  m=$(mark)
  etcdctl put '"$prefix"'config/web/slow/spec "{\"80\":{\"endpoints\":{\"s1\":{\"address\":\"127.0.0.1\",\"port\":8081}}}}" >/dev/null
  waitfor 10 bash -c "after_mark \"$m\" | grep -q \"\\\"msg\\\":\\\"begin txn\\\"\""
  start=$(ms)
  systemctl stop lbsyncd
  took=$(($(ms) - start))
  echo "# stopped in $took ms"
  ((took < 5000))
  [[ $(curl -fs http://127.0.0.1:5555/v3/services/haproxy/transactions) == "[]" ]]'

check "a KILL during an apply: the restart aborts the transaction left open" box '
  systemctl start lbsyncd
  m=$(mark)
  etcdctl put '"$prefix"'config/web/slow/spec "{\"80\":{\"endpoints\":{\"s2\":{\"address\":\"127.0.0.1\",\"port\":8081}}}}" >/dev/null
  waitfor 10 bash -c "after_mark \"$m\" | grep -q \"\\\"msg\\\":\\\"begin txn\\\"\""
  [[ $(curl -fs http://127.0.0.1:5555/v3/services/haproxy/transactions) != "[]" ]]
  systemctl kill -s KILL lbsyncd
  waitfor 20 bash -c "after_mark \"$m\" | grep -q \"aborted a transaction left open by an earlier run\""
  waitfor 10 bash -c "[[ \$(curl -fs http://127.0.0.1:5555/v3/services/haproxy/transactions) == \"[]\" ]]"
  waitfor 10 systemctl is-active -q lbsyncd'

check "an etcd that is down holds the start for seconds only, and shows in the status" box '
  systemctl stop etcd
  start=$(ms)
  systemctl restart lbsyncd
  took=$(($(ms) - start))
  echo "# ready after $took ms with etcd down"
  ((took < 10000))
  waitfor 20 bash -c "[[ \$(systemctl show -p StatusText --value lbsyncd) == \"etcd unreachable for \"* ]]"
  echo "# status: $(systemctl show -p StatusText --value lbsyncd)"
  systemctl start etcd
  waitfor 30 bash -c "[[ \$(systemctl show -p StatusText --value lbsyncd) == watching* ]]"
  systemctl is-active -q lbsyncd'

# --- Upgrade, removal, purge, reinstall -------------------------------------
check "an upgrade restarts the daemon on the new binary" box '
  before=$(systemctl show -p MainPID --value lbsyncd)
  apt-get install -y -q /opt/boot/lbsyncd-next.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  waitfor 10 systemctl is-active -q lbsyncd
  after=$(systemctl show -p MainPID --value lbsyncd)
  echo "# main PID $before, then $after"
  [[ $after != 0 && $after != "$before" ]]
  [[ $(readlink /proc/$after/exe) == /usr/bin/lbsyncd ]]'

check "remove stops the daemon; HAProxy still starts with the list" box '
  apt-get remove -y -q lbsyncd >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  ! systemctl is-active -q lbsyncd
  ! pgrep -x lbsyncd
  systemctl restart haproxy'

check "purge leaves nothing running or linked, and an empty list HAProxy starts with" box '
  apt-get purge -y -q lbsyncd >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  left=$(find /etc/systemd /run/systemd/system /var/lib/lbsyncd /var/lib/private/lbsyncd -name "lbsyncd*" ! -name "lbsyncd-probe*" 2>/dev/null || true)
  [[ -z $left ]] || { echo "left: $left"; exit 1; }
  [[ ! -e /var/lib/lbsyncd ]]
  [[ -f /etc/haproxy/www-blocklist && ! -L /etc/haproxy/www-blocklist && ! -s /etc/haproxy/www-blocklist ]]
  [[ $(systemctl show -p LoadState --value lbsyncd) == not-found ]]
  systemctl restart haproxy'

check "reinstall: the list comes back and the daemon starts" box '
  apt-get install -y -q /opt/boot/lbsyncd.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
  [[ -L /etc/haproxy/www-blocklist && -f /var/lib/lbsyncd/www-blocklist ]]
  systemctl restart haproxy
  systemctl enable --now lbsyncd 2>/dev/null
  [[ $(systemctl show -p StatusText --value lbsyncd) == watching* ]]
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  etcdctl put '"$prefix"'acls/www/blocklist "{\"_time\":\"$now\",\"src_ip\":\"192.0.2.9\"}" >/dev/null
  waitfor 10 grep -qx 192.0.2.9 /etc/haproxy/www-blocklist'

echo "boot test ($release): $passed passed, $failed failed"
((failed == 0))
