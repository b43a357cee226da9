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
say "@@@ poweroff"
systemctl poweroff --no-block
