#!/bin/sh
# Runs in the booted Debian guest once skavreld.service has started: looks
# at the service, its smartd and its verifiers, at the warnings it mails and
# journals, its metrics, and the disks that come and go while it runs; stops
# it, and reports on the second serial port in key=value lines and @@@
# sections; then powers off. The host judges.
#
# Groups of checks beyond the base ones run when named in skv.checks= on the
# kernel's command line: mail, journal, metrics, hotplug, mends, fleet,
# powercut (powercut.sh), scsismart, pace (pace.sh). Every wait is a bounded
# poll.
out=/dev/ttyS1
stty -F $out raw -echo 2>/dev/null
say() { echo "$*" >$out; }
section() { say "@@@ begin $1"; cat >$out; say "@@@ end $1"; }
groups=$(sed -n 's/.*skv\.checks=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
enabled() {
    for g in $groups; do [ "$g" = "$1" ] && return 0; done
    return 1
}
say "groups=$groups"

# The pids of processes whose command line starts with $1 (no pattern
# characters in it but the dots of a device name).
pids_titled() { pgrep -f "^$1"; }
# Seconds since boot, to a hundredth.
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# wait_for SECONDS COMMAND...: polls COMMAND twice a second; false on timeout.
wait_for() {
    end=$(awk -v a="$(now)" -v s="$1" 'BEGIN { print a + s }')
    shift
    until "$@"; do
        awk -v a="$(now)" -v e="$end" 'BEGIN { exit !(a < e) }' || return 1
        sleep 0.5
    done
}
# timed [-a] KEY SECONDS COMMAND...: waits for COMMAND (wait_for) and says
# KEY=the seconds since $t. On timeout it is false and says KEY=none, or with
# -a the seconds all the same.
timed() {
    always=
    if [ "$1" = -a ]; then always=1; shift; fi
    key=$1
    bound=$2
    shift 2
    if wait_for "$bound" "$@"; then
        say "$key=$(elapsed "$t")"
    else
        if [ -n "$always" ]; then say "$key=$(elapsed "$t")"; else say "$key=none"; fi
        return 1
    fi
}
# The whole disks of the kinds the daemon probes, one name a line.
disks() { ls /sys/block | grep -E '^(sd[a-z]+|nvme[0-9]+n[0-9]+|hd[a-z]+)$'; }
verifier_of() { [ -n "$(pids_titled "skavreld: /dev/$1 verifying")" ]; }
no_verifier_of() { ! verifier_of "$1"; }
# The devices of the running verifiers, one a line, sorted.
verified() {
    pgrep -af '^skavreld: /dev/' | sed -n 's|^[0-9]* skavreld: /dev/\([^ ]*\) verifying.*|\1|p' | sort -u
}
journal_since() {
    s=$1
    shift
    journalctl -b -o short-monotonic --no-pager --since "$s" "$@"
}
qmp() { say "@@@ qmp $1"; }

# smartd starts ten seconds after the last verifier.
i=0
while [ -z "$(pidof smartd)" ] && [ $i -lt 120 ]; do sleep 1; i=$((i + 1)); done
sleep 2
say "waited_for_smartd=$i"
say "uptime_at_checks=$(now)"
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
done | sort | section verifiers
ps -eo pid,ppid,stat,lstart,args | grep -e skavreld -e smartd | grep -v grep | section ps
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

# ---- the disk with unreadable blocks, made before the service started
bad=$(cat /run/skv-scsi-debug 2>/dev/null)
say "bad_disk=$bad"
say "bad_disk_vpd80=$(tail -c +5 "/sys/block/$bad/device/vpd_pg80" 2>/dev/null | tr -d '\0' | sed 's/^ *//; s/ *$//')"
say "bad_disk_model=$(cat "/sys/block/$bad/device/vendor" "/sys/block/$bad/device/model" 2>/dev/null | tr -s ' \n' '  ' | sed 's/ *$//')"
if enabled mail || enabled journal || enabled metrics || enabled mends; then
    t=$(now)
    timed -a read_error_after 150 sh -c "journalctl -b -o cat -t skavreld --no-pager | grep -q 'read error on /dev/$bad at block'"
fi

# ---- mail: the verifier's warning, the restart, smartd's test mail
# The address is root: Debian's exim4 delivers root's mail to /var/mail/mail
# while /etc/aliases names no one for root (its mail4root router).
mbox=/var/mail/mail
unreadable_mails() { grep -ci '^Subject:.*unreadable' "$mbox" 2>/dev/null; }
have_unreadable_mail() { [ "$(unreadable_mails)" -ge 1 ] 2>/dev/null; }
test_mails() { grep -c '^Subject:.*EmailTest' "$mbox" 2>/dev/null; }
if enabled mail; then
    say "mail_box=$mbox"
    t=$(now)
    timed -a mail_wait 120 have_unreadable_mail
    ls -l /var/mail/ | section mail_spool
    section mbox_first <"$mbox"
    say "mail_restart_at=$(now)"
    restarted_at=$(now)
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl restart skavreld.service
    # smartd detaches: the process first seen may be the parent on its way
    # out, and a SIGHUP before smartd's handler is set would end it. It is
    # settled once it says what it monitors.
    wait_for 60 sh -c "journalctl -b -q -o cat -t smartd --since '$since' | grep -q '^Monitoring'"
    smartd_pid=$(pidof smartd)
    say "mail_smartd_pid=$smartd_pid"
    conf=/etc/skavreld/smartd.conf
    # smartd rereads its configuration on SIGHUP and sends a test mail for
    # every device marked so: the smartd that the service started mails.
    sed -i 's|^/dev/.*|& -M test|' "$conf"
    section mail_test_conf <"$conf"
    t=$(now)
    kill -HUP "$smartd_pid"
    timed -a mail_test_wait 90 sh -c "[ \"\$(grep -c '^Subject:.*EmailTest' $mbox 2>/dev/null)\" -ge 1 ]"
    say "mail_test_mails=$(test_mails)"
    say "mail_smartd_pid_after=$(pidof smartd)"
    say "mail_smartd_unit=$(sed -n 's|^0::.*/||p' "/proc/$smartd_pid/cgroup" 2>/dev/null)"
    tail -n 30 /var/log/exim4/mainlog 2>/dev/null | section mail_exim_log
fi

# ---- journal: the fields of the read-error entry and its catalog text
if enabled journal; then
    journalctl -b -o json -t skavreld --no-pager --grep "read error on /dev/$bad at block" | head -n 3 |
        section journal_read_error_json
    journalctl -b -x -t skavreld --no-pager --grep "read error on /dev/$bad at block" | head -n 40 >/tmp/x.out
    if ! grep -q '^ *░░' /tmp/x.out; then
        # No trigger rebuilt the catalog: do what the trigger would have.
        say "journal_catalog_updated_by_hand=1"
        journalctl --update-catalog
        journalctl -b -x -t skavreld --no-pager --grep "read error on /dev/$bad at block" | head -n 40 >/tmp/x.out
    fi
    section journal_read_error_x </tmp/x.out
    ls /usr/lib/systemd/catalog/ /lib/systemd/catalog/ 2>/dev/null | sort -u | section journal_catalogs
fi

# ---- metrics: node_exporter's /metrics, skavreld-status
if enabled metrics; then
    t=$(now)
    timed -a metrics_wait 90 sh -c 'curl -sf localhost:9100/metrics | grep -q "^skavreld_verify_updated_timestamp_seconds.*'"$bad"'"'
    curl -sf localhost:9100/metrics >/tmp/metrics.out
    say "metrics_curl_status=$?"
    grep -E '^(# (HELP|TYPE) )?(skavreld_|node_textfile_)' /tmp/metrics.out | section metrics
    ls -l /var/lib/prometheus/node-exporter/ 2>&1 | section metrics_textfile_dir
    skavreld-status -p /usr/lib/skavreld >/tmp/status.out 2>&1
    say "status_exit=$?"
    section status </tmp/status.out
fi

# ---- skavreld-status as an administrator types it: no option, so the
# prefix it reads is its default, which must be the one the service gives
# the daemon (/usr/lib/skavreld); with the verifiers running at that moment
if enabled metrics; then
    say "status_bare_verified=$(verified | tr '\n' ' ')"
    skavreld-status >/tmp/status-bare.out 2>&1
    say "status_bare_exit=$?"
    section status_bare </tmp/status-bare.out
fi

# ---- disks that come and go while the service runs (the host acts through QMP)
gone() { ! [ -e "/sys/block/$1" ]; }
smartd_line() { grep -qE "^$1" /etc/skavreld/smartd.conf && [ -n "$(pidof smartd)" ]; }
no_smartd_line() { ! grep -qE "^$1" /etc/skavreld/smartd.conf && [ -n "$(pidof smartd)" ]; }
# new_disk PATTERN: the first disk matching it that was not there before.
new_disk() { new=$(disks | grep -vxF "$before" | grep -E "$1" | head -n 1); [ -n "$new" ]; }
# lookalike_of PID: starts a real smartd with the exact command line of the
# process PID, as a user or a container might; prints the pid of the
# detached smartd, whose parent is not the service's main process.
lookalike_of() {
    [ -n "$1" ] || return 0
    bash -c 'mapfile -d "" a <"/proc/$1/cmdline" && exec -a "${a[0]}" /usr/sbin/smartd "${a[@]:1}"' lookalike "$1" \
        </dev/null >/dev/null 2>&1
    main=$(systemctl show -P MainPID skavreld.service)
    i=0
    while [ $i -lt 60 ]; do
        for p in $(pgrep -x smartd); do
            [ "$(ps -o ppid= -p "$p" | tr -d ' ')" != "$main" ] && cmp -s "/proc/$p/cmdline" "/proc/$1/cmdline" \
                && { echo "$p"; return 0; }
        done
        sleep 0.5
        i=$((i + 1))
    done
}
service_smartd() { pgrep -x smartd -P "$(systemctl show -P MainPID skavreld.service)" | head -n 1; }
if enabled hotplug; then
    say "hp_disks_before=$(disks | tr '\n' ' ')"
    # Around the disk's coming and going smartd is stopped and started
    # twice: only the service's own, never the look-alike.
    hp_smartd_first=$(service_smartd)
    lookalike=$(lookalike_of "$hp_smartd_first")
    say "hp_lookalike_pid=$lookalike"
    say "hp_nrestarts_before=$(systemctl show -P NRestarts skavreld.service)"
    before=$(disks)
    since=$(date '+%Y-%m-%d %H:%M:%S')
    t=$(now)
    qmp scsi-add
    if timed hp_add_seen 30 new_disk '^sd'; then
        say "hp_add_disk=$new"
        timed hp_add_verifier 60 verifier_of "$new"
        # smartd on the new configuration: give a restart a moment.
        wait_for 20 sh -c '[ -n "$(pidof smartd)" ]'
        sleep 2
        section hp_add_conf </etc/skavreld/smartd.conf
        say "hp_add_smartd=$(pidof smartd)"
        say "hp_add_verified=$(verified | tr '\n' ' ')"
        say "hp_add_active=$(systemctl is-active skavreld.service)"
        journal_since "$since" -u skavreld.service | section hp_add_journal
        # Away again.
        since=$(date '+%Y-%m-%d %H:%M:%S')
        t=$(now)
        qmp scsi-del
        timed hp_del_seen 30 gone "$new"
        timed hp_del_verifier_gone 60 no_verifier_of "$new"
        wait_for 30 no_smartd_line "/dev/$new "
        section hp_del_conf </etc/skavreld/smartd.conf
        say "hp_del_verified=$(verified | tr '\n' ' ')"
        say "hp_del_active=$(systemctl is-active skavreld.service)"
        journal_since "$since" -u skavreld.service | section hp_del_journal
        say "hp_smartd_first=$hp_smartd_first"
        say "hp_smartd_now=$(service_smartd)"
    else
        say "hp_add_disk=none"
    fi
    if [ -n "$lookalike" ] && kill -0 "$lookalike" 2>/dev/null; then
        say "hp_lookalike=alive"
        kill "$lookalike"
    else
        say "hp_lookalike=gone"
    fi

    # Ten events in ten seconds: the host attaches and detaches the disk five
    # times, a second apart (its own clock: this one is slow).
    verified_before=$(verified)
    say "hp_burst_verified_before=$(echo $verified_before)"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    t=$(now)
    qmp scsi-burst
    sleep 11
    # Settled: the disk gone, the unit up, its verifiers those it had before
    # the burst, and no probe or restart for 25 s.
    only_before() { [ -z "$(disks | grep -vxF "$before")" ]; }
    timed hp_burst_gone 30 only_before
    settled() {
        [ "$(systemctl is-active skavreld.service)" = active ] || return 1
        [ "$(verified)" = "$verified_before" ] || return 1
        [ -n "$(pidof smartd)" ] || return 1
        l=$(journal_since "$since" -u skavreld.service | wc -l)
        if [ "$l" != "${last_lines:-}" ]; then
            last_lines=$l
            quiet_from=$(now)
            return 1
        fi
        awk -v a="$(now)" -v q="$quiet_from" 'BEGIN { exit !(a - q >= 25) }'
    }
    last_lines=""
    timed hp_burst_settled 120 settled
    say "hp_burst_active=$(systemctl is-active skavreld.service)"
    say "hp_burst_result=$(systemctl show -P Result skavreld.service)"
    say "hp_burst_nrestarts=$(systemctl show -P NRestarts skavreld.service)"
    say "hp_burst_disks=$(disks | sort | tr '\n' ' ')"
    say "hp_burst_verified=$(verified | tr '\n' ' ')"
    say "hp_burst_smartd=$(pidof smartd)"
    journal_since "$since" -u skavreld.service | section hp_burst_journal

    # An NVMe controller on the PCIe root port, if this QEMU and kernel can.
    before=$(disks)
    since=$(date '+%Y-%m-%d %H:%M:%S')
    t=$(now)
    qmp nvme-add
    if timed hp_nvme_seen 40 new_disk '^nvme'; then
        say "hp_nvme_disk=$new"
        say "hp_nvme_controller=$(basename "$(readlink -f "/sys/block/$new/device")")"
        timed hp_nvme_conf 60 smartd_line '/dev/nvme[0-9]+ -d nvme'
        timed hp_nvme_verifier 30 verifier_of "$new"
        section hp_nvme_add_conf </etc/skavreld/smartd.conf
        journal_since "$since" -u skavreld.service | section hp_nvme_add_journal
        since=$(date '+%Y-%m-%d %H:%M:%S')
        t=$(now)
        qmp nvme-del
        timed hp_nvme_del_seen 40 gone "$new"
        timed hp_nvme_conf_gone 60 no_smartd_line '/dev/nvme'
        timed hp_nvme_verifier_gone 30 no_verifier_of "$new"
        section hp_nvme_del_conf </etc/skavreld/smartd.conf
        journal_since "$since" -u skavreld.service | section hp_nvme_del_journal
    else
        say "hp_nvme_disk=none"
        { ls /sys/bus/pci/devices; dmesg | grep -iE 'pciehp|nvme|hotplug|acpiphp' | tail -n 20; } | section hp_nvme_why
    fi
    say "hp_active_end=$(systemctl is-active skavreld.service)"
fi

# ---- mends: the verifier reads on past the unreadable slices
if enabled mends; then
    # Slices 1 and 2 (blocks 3-6 and 6-9) are wholly unreadable; slice 3
    # reads again. Wait for the saved place to pass slice 3 (offset 6656),
    # or for the verifier to end.
    # The only disk of 16 MiB.
    state_of_bad() { grep -l '^capacity 16777216$' /var/lib/skavreld/disk-* 2>/dev/null | head -n 1; }
    past_slice_3() {
        f=$(state_of_bad)
        [ -n "$f" ] && [ "$(sed -n 's/^offset //p' "$f")" -ge 6656 ] 2>/dev/null && return 0
        # Read ahead on the idle disk, the pass may have ended already.
        [ -n "$f" ] && [ "$(sed -n 's/^passes //p' "$f")" -ge 1 ] 2>/dev/null && return 0
        ! verifier_of "$bad"
    }
    t=$(now)
    timed -a mends_wait 300 past_slice_3
    say "mends_verifier_of_bad=$(pids_titled "skavreld: /dev/$bad verifying" | wc -w)"
    f=$(state_of_bad)
    say "mends_state_file=$f"
    [ -n "$f" ] && section mends_state <"$f"
    journalctl -b -o cat -t skavreld --no-pager | grep -F "/dev/$bad" | section mends_bad_journal
fi

# ---- the restart's minute has passed: still one mail about the unreadable blocks
if enabled mail; then
    left=$(awk -v a="$(now)" -v r="$restarted_at" 'BEGIN { s = r + 65 - a; print (s > 0 ? int(s) + 1 : 0) }')
    sleep "$left"
    say "mail_after_restart_s=$(elapsed "$restarted_at")"
    section mbox_after_restart <"$mbox"
fi

# ---- fleet: Prometheus and Alertmanager on the metrics (debian/fleet.sh)
if enabled fleet; then
    . /usr/lib/skv-test/fleet.sh
fi

enabled powercut && . /usr/lib/skv-test/powercut.sh
enabled pace && . /usr/lib/skv-test/pace.sh

# ---- scsismart: the service gives smartd the scsi_debug disk once its SMART
# is on (smartctl -s on, as the daemon's line says, then a reload). It stays
# on: smartctl 7.3's -s off leaves this disk's page as it is.
if enabled scsismart; then
    conf=/etc/skavreld/smartd.conf
    section ss_conf_before <$conf
    journalctl -b -o cat -t skavreld --no-pager | grep 'not given to smartd' | section ss_why
    say "ss_env=$(systemctl show -P Environment skavreld.service | tr ' ' '\n' | grep '^SKAVRELD_SCSI_SMART=')"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    smartctl -s on "/dev/$bad" >/tmp/ss-on.out 2>&1
    say "ss_smartctl_on=$?"
    section ss_smartctl_on </tmp/ss-on.out
    systemctl reload skavreld.service
    t=$(now)
    timed ss_line 90 smartd_line "/dev/$bad -d scsi "
    wait_for 60 sh -c "journalctl -b -q -o cat -t smartd --since '$since' | grep -q '^Monitoring'"
    sleep 5
    section ss_conf <$conf
    journalctl -b -q -o cat -t smartd --since "$since" | section ss_smartd
    say "ss_smartd=$(service_smartd)"
    say "ss_active=$(systemctl is-active skavreld.service)"
fi

/usr/sbin/skavreld -p /usr/lib/skavreld root >/tmp/second.out 2>/tmp/second.err
say "second_status=$?"
section second_err </tmp/second.err
say "smartd_count_after_second=$(pidof smartd | wc -w)"
journalctl -b -o cat -t skavreld --no-pager | grep -c 'another skavreld is running' | sed 's/^/refusal_in_journal=/' >$out

if enabled mail; then
    # A test mail in flight when the service stops: once the transport has
    # accepted it, the stop must not lose it.
    wait_for 30 sh -c '[ -n "$(pidof smartd)" ]'
    n=$(test_mails)
    grep -q -- '-M test' /etc/skavreld/smartd.conf || sed -i 's|^/dev/.*|& -M test|' /etc/skavreld/smartd.conf
    accepted() { grep -c ' <= ' /var/log/exim4/mainlog 2>/dev/null; }
    a0=$(accepted)
    kill -HUP "$(pidof smartd)"
    wait_for 60 sh -c "[ \"\$(grep -c ' <= ' /var/log/exim4/mainlog)\" -gt $a0 ]"
    say "mail_stop_test_mails_before=$n"
fi
systemctl stop skavreld.service
say "stopped=$(systemctl is-active skavreld.service)"
say "smartd_after_stop=$(pidof smartd | wc -w)"
say "verifiers_after_stop=$(pids_titled 'skavreld: ' | wc -w)"
if enabled mail; then
    # What the transport accepted before the stop is delivered after it.
    a=$(($(accepted) - a0))
    say "mail_stop_accepted=$a"
    exim4 -qff
    wait_for 30 sh -c "[ \"\$(grep -c '^Subject:.*EmailTest' $mbox)\" -ge $((n + a)) ]"
    say "mail_stop_test_mails_after=$(test_mails)"
    say "mail_stop_queue=$(exim4 -bpc)"
    section mbox_after_stop <"$mbox"
fi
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
say "uptime_at_poweroff=$(now)"
say "@@@ poweroff"
systemctl poweroff --no-block
