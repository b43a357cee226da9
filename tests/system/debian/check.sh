#!/bin/sh
# Runs in the booted Debian guest once skavreld.service has started: looks
# at the service, its smartd and its verifiers, stops it, and reports on the
# second serial port in key=value lines and @@@ sections; then powers off.
out=/dev/ttyS1
stty -F $out raw -echo 2>/dev/null
say() { echo "$*" >$out; }
section() { say "@@@ begin $1"; cat >$out; say "@@@ end $1"; }

# The pids of processes whose command line starts with $1.
pids_titled() {
    for d in /proc/[0-9]*; do
        c=$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null) || continue
        case "$c" in "$1"*) echo "${d#/proc/}" ;; esac
    done
}

# smartd starts ten seconds after the last verifier.
i=0
while [ -z "$(pidof smartd)" ] && [ $i -lt 120 ]; do sleep 1; i=$((i + 1)); done
sleep 2
say "waited_for_smartd=$i"
say "active=$(systemctl is-active skavreld.service)"
say "debian_smartd_active=$(systemctl is-active smartmontools.service)"
# Made by the daemon under the unit's hardening (no 3ware driver: major 254).
say "twe0=$(stat -c '%F %t:%T %a' /dev/twe0 2>&1)"
section conf </etc/skavreld/smartd.conf
for p in $(pidof smartd); do
    echo "$(tr '\0' ' ' <"/proc/$p/cmdline" | sed 's/ *$//') | unit=$(sed -n 's|^0::.*/||p' "/proc/$p/cgroup")"
done | section smartd
for p in $(pids_titled "skavreld: /dev/"); do
    echo "$(tr '\0' ' ' </proc/$p/cmdline | sed 's/ *$//') | $(ionice -p "$p") | unit=$(sed -n 's|^0::.*/||p' "/proc/$p/cgroup")"
done | section verifiers
journalctl -b -o cat -t skavreld --no-pager | section journal
# Identifier and facility of every record that the unit's processes wrote
# (JSON: one record a line, whatever the message holds).
journalctl -b -o json --output-fields=SYSLOG_IDENTIFIER,SYSLOG_FACILITY _SYSTEMD_UNIT=skavreld.service --no-pager |
    while read -r l; do
        id=$(echo "$l" | sed -nE 's/.*"SYSLOG_IDENTIFIER":"([^"]*)".*/\1/p')
        f=$(echo "$l" | sed -nE 's/.*"SYSLOG_FACILITY":"([^"]*)".*/\1/p')
        echo "$id facility=$f"
    done | sort -u | section journal_fields
# The image carries no manual pages; the host's test checks that reference.
systemd-analyze verify --man=no skavreld.service >/tmp/verify.out 2>&1
say "verify_status=$?"
section verify </tmp/verify.out

/usr/sbin/skavreld -p /usr/lib/skavreld root >/tmp/second.out 2>/tmp/second.err
say "second_status=$?"
section second_err </tmp/second.err
say "smartd_count_after_second=$(pidof smartd | wc -w)"
journalctl -b -o cat -t skavreld --no-pager | grep -c 'another skavreld is running' | sed 's/^/refusal_in_journal=/' >$out

systemctl stop skavreld.service
say "stopped=$(systemctl is-active skavreld.service)"
say "smartd_after_stop=$(pidof smartd | wc -w)"
say "verifiers_after_stop=$(pids_titled 'skavreld: ' | wc -w)"
systemctl start skavreld.service
sleep 3
say "restart=$(systemctl is-active skavreld.service)"
systemctl stop skavreld.service

# Purge: what the package and the daemon made goes, what the administrator
# made stays, and Debian's own smartd can run again.
echo "kept by the administrator" >/etc/skavreld/local-notes
apt-get purge -y -q skavreld >/tmp/purge.out 2>&1
say "purge_status=$?"
for f in /etc/skavreld/smartd.conf /etc/default/skavreld /var/lib/skavreld /usr/lib/skavreld /usr/sbin/skavreld \
    /lib/systemd/system/skavreld.service /lib/systemd/system/smartmontools.service.d/skavreld.conf \
    /etc/systemd/system/multi-user.target.wants/skavreld.service; do
    [ -e "$f" ] || [ -L "$f" ] && echo "$f"
done | section leftovers
say "admin_file=$(cat /etc/skavreld/local-notes 2>/dev/null)"
systemctl start smartmontools.service
say "debian_smartd_after_purge=$(systemctl is-active smartmontools.service)"
{ systemctl status --no-pager smartmontools.service; journalctl -b --no-pager -u smartmontools.service; } 2>&1 | section debian_smartd

# Installing on the running system starts the service in place of Debian's smartd.
apt-get install -y -q /usr/lib/skv-test/skavreld.deb >/tmp/install.out 2>&1
say "install_status=$?"
i=0
while [ "$(pidof smartd | wc -w)" != 1 ] || ! grep -q skavreld "/proc/$(pidof smartd)/cgroup" 2>/dev/null; do
    [ $i -lt 120 ] || break
    sleep 1; i=$((i + 1))
done
say "installed_active=$(systemctl is-active skavreld.service)"
say "debian_smartd_after_install=$(systemctl is-active smartmontools.service)"
for p in $(pidof smartd); do
    echo "$(tr '\0' ' ' <"/proc/$p/cmdline" | sed 's/ *$//') | unit=$(sed -n 's|^0::.*/||p' "/proc/$p/cgroup")"
done | section smartd_after_install
systemctl stop skavreld.service
say "@@@ poweroff"
systemctl poweroff --no-block
