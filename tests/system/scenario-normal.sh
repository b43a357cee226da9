#!/bin/bash
# Normal mode in the foreground (-f) with a prefix whose bin/smartd is the
# real smartd, on a SATA disk (AHCI) and a SCSI disk (virtio-scsi). Checks the
# configuration file and smartd's verdict on it, smartd's argument vector,
# the daemon's lines in the system log, and each verifier: its title, its
# own session, its standard streams, its idle I/O class, the reads of its
# first slice in the disk's counters and the page cache it leaves behind.
# The configuration file is a file mounted over smartd.conf, as a container
# gets it, so it is written in place. Then a second run, detached, with a
# prefix whose etc is a full tmpfs: one error line, the old file intact, and
# the verifiers and smartd start all the same.
. "$(dirname "$0")/lib.sh"

email=ops@example.org
prefix=/opt/skv
full=/opt/full
sata_size=68719476736   # 64 GiB: a first slice of 6.5 Mb
scsi_size=34359738368   # 32 GiB

qemu_args+=(-device ahci,id=ahci0)
ata_disk /dev/sda ahci0.0 "SKV SATA NORMAL MODE" SATA-SN-0042 "N1.0" $sata_size
qemu_args+=(-device virtio-scsi-pci,id=vs0)
scsi_disk /dev/sdb vs0.0 512 SKV SCSI-NORMAL 1.00 SSER0043 $scsi_size
verifiers="/dev/sda:$sata_size /dev/sdb:$scsi_size"

cat >"$work/guest-normal.sh" <<EOF
first_run_gone() {
    [ -z "\$(find_proc 'skavreld: ')\$(find_proc smartd)" ]
}

buffers_kb() {
    awk '\$1 == "Buffers:" { print \$2 }' /proc/meminfo
}

# started_since LINE N: N verifiers have logged their start after LINE.
started_since() {
    [ "\$(sed -n "\$((\$1 + 1)),\\\$p" /var/log/messages | grep -c 'starting verify of')" -ge "\$2" ]
}

# describe PID: what the checks need to know about one process.
describe() {
    echo "cmdline \$(tr '\\0' '|' </proc/\$1/cmdline)"
    echo "stat \$(sed 's/.*) //' /proc/\$1/stat | cut -d' ' -f1-4)"
    echo "fds \$(readlink /proc/\$1/fd/0) \$(readlink /proc/\$1/fd/1) \$(readlink /proc/\$1/fd/2)"
    echo "cwd \$(readlink /proc/\$1/cwd)"
    # Start time in clock ticks (1/100 s) after boot.
    echo "start \$(sed 's/.*) //' /proc/\$1/stat | cut -d' ' -f20)"
    echo "ionice \$(ionice -p \$1)"
}

scenario_main() {
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod ahci
    load_mod virtio_pci
    load_mod virtio_scsi
$guest_map
    mkdir -p /var/lib/smartmontools $prefix/bin $prefix/etc
    ln -s /usr/sbin/smartd $prefix/bin/smartd
    printf '# an older configuration, longer than the one that replaces it\n/dev/sdz -a -M daily\n' >/tmp/mounted.conf
    : >$prefix/etc/smartd.conf
    mount --bind /tmp/mounted.conf $prefix/etc/smartd.conf
    syslogd -n -O /var/log/messages &
    wait_until 10 test -S /dev/log || return 1
    # Let the kernel's own reads of the new disks (partition tables) settle.
    sleep 1
    sync
    echo 3 >/proc/sys/vm/drop_caches

    for v in $verifiers; do
        k=\$(kname \${v%%:*})
        echo "\$k \$(sectors_read \$k)" >>/tmp/sectors0
    done
    buffers=\$(buffers_kb)
    skavreld -f -p $prefix $email </dev/null >/tmp/daemon.out 2>&1 &
    daemon=\$!
    echo "daemon \$daemon \$(uptime_s)" >/tmp/events
    for v in $verifiers; do
        node=\${v%%:*}
        size=\${v##*:}
        k=\$(kname \$node)
        before=\$(awk -v k=\$k '\$1 == k { print \$2 }' /tmp/sectors0)
        wait_until 60 has_proc "skavreld: \$node verifying" || echo "no verifier for \$node" >>/tmp/events
        pid=\$(find_proc "skavreld: \$node verifying")
        [ -n "\$pid" ] || pid=-
        found=\$(uptime_s)
        # The first slice is size/10080 bytes, read in 1 MiB reads spread
        # over its minute.
        wait_until 75 at_least \$k \$((before + size / 10080 / 512))
        after=\$(sectors_read \$k)
        # Read-ahead may still be landing: let it, then take the counters
        # and the cache together.
        sleep 2
        settled=\$(sectors_read \$k)
        now=\$(buffers_kb)
        echo "verifier \$node \$pid \$found \$before \$after \$settled \$buffers \$now" >>/tmp/events
        buffers=\$now
    done
    wait_until 60 has_proc smartd || echo "no smartd" >>/tmp/events
    echo "smartd \$(uptime_s) \$(find_proc smartd)" >>/tmp/events
    # smartd detaches itself; give it time to settle, then it must still run.
    sleep 5
    echo "smartd-later \$(uptime_s) \$(find_proc smartd)" >>/tmp/events

    emit events cat /tmp/events
    for p in \$daemon \$(find_proc "skavreld: /dev/") \$(find_proc smartd); do
        emit proc-\$p describe \$p
    done
    emit daemon-output cat /tmp/daemon.out
    emit smartd.conf cat $prefix/etc/smartd.conf
    smartd -q onecheck -c $prefix/etc/smartd.conf >/tmp/onecheck 2>&1
    echo "status \$?" >>/tmp/onecheck
    emit onecheck cat /tmp/onecheck
    emit syslog cat /var/log/messages
    emit mounted.conf cat /tmp/mounted.conf
    emit etc ls -a1 $prefix/etc

    # ---- a configuration directory with no space left ----
    kill \$daemon \$(find_proc "skavreld: /dev/") \$(find_proc smartd) 2>/dev/null
    wait_until 10 first_run_gone || echo "the first run still runs" >>/tmp/full.out
    mkdir -p $full/bin $full/etc
    mount -t tmpfs -o size=16k tmpfs $full/etc
    echo '# the configuration before the disk filled up' >$full/etc/smartd.conf
    dd if=/dev/zero of=$full/etc/fill bs=1024 2>/dev/null
    printf '#!/bin/sh\n{ echo "args \$*"; cat "\$2"; } >/tmp/full-smartd.tmp\nmv /tmp/full-smartd.tmp /tmp/full-smartd\n' >$full/bin/smartd
    chmod 755 $full/bin/smartd
    logged=\$(wc -l </var/log/messages)
    skavreld -p $full $email </dev/null >>/tmp/full.out 2>&1
    echo "status \$?" >>/tmp/full.out
    wait_until 60 test -f /tmp/full-smartd || echo "no smartd" >>/tmp/full.out
    # smartd no longer waits for the verifiers: each says it starts at its
    # turn, ten seconds after the one before.
    wait_until 60 started_since \$logged $(echo $verifiers | wc -w) || echo "verifiers not all started" >>/tmp/full.out
    for p in \$(find_proc "skavreld: /dev/"); do
        tr '\0' '|' </proc/\$p/cmdline | sed 's/ *|\$//'
        echo
    done | sort >/tmp/full-verifiers
    sleep 1
    emit full-out cat /tmp/full.out
    emit full-smartd cat /tmp/full-smartd
    emit full-verifiers cat /tmp/full-verifiers
    emit full-conf cat $full/etc/smartd.conf
    emit full-etc ls -a1 $full/etc
    emit full-syslog sed -n "\$((logged + 1)),\\\$p" /var/log/messages
}
EOF

vm_boot normal "$work/guest-normal.sh" || finish
res=$work/normal

# ---- the configuration file and smartd ----
check_text "configuration file" "# $prefix/etc/smartd.conf
$exp_conf" "$res/smartd.conf"
check_value "smartd -q onecheck on the written file" "status 0" "$(tail -n 1 "$res/onecheck")"

daemon=$(awk '$1 == "daemon" { print $2 }' "$res/events")
smartd_now=$(awk '$1 == "smartd-later" { for (i = 3; i <= NF; i++) print $i }' "$res/events")
check_cond "smartd still runs 5 s after it started" test -n "$smartd_now"
for p in $smartd_now; do
    check_value "argument vector of smartd ($p)" \
        "cmdline smartd|-c|$prefix/etc/smartd.conf|" "$(grep '^cmdline ' "$res/proc-$p")"
done

# ---- the daemon ----
check_cond "the daemon titles itself sleeping" \
    grep -qE '^cmdline skavreld: sleeping {2,}\|$' "$res/proc-$daemon"
check_text "the daemon's own output (it logs to the system log)" "" "$res/daemon-output"

# ---- the verifiers and the system log ----
syslog_expected="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $prefix
util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
${exp_inventory}metrics:#(publish):no metrics directory $prefix/var/lib/prometheus/node-exporter: no metrics written
"
# Each line comes with the identity and process id of its writer; the
# verifiers' lines carry their own.
syslog_expected=$(sed "s/^/skavreld[$daemon]: /" <<<"${syslog_expected%$'\n'}")$'\n'

# starting_second NODE: the second of the day of the first line that says
# NODE's verifier starts, as the system log's time shows it.
starting_second() {
    grep -m 1 "starting verify of $1 at" "$res/syslog" |
        awk '{ split($3, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }'
}

prev_started=""
for v in $verifiers; do
    node=${v%%:*}
    size=${v##*:}
    slice=$((size / 10080))
    pid=""
    read -r _ _ pid found before after settled buf0 buf1 < <(awk -v n="$node" '$1 == "verifier" && $2 == n' "$res/events")
    if [ -z "${pid:-}" ] || [ "$pid" = - ]; then
        fail "no verifier seen for $node"
        continue
    fi
    desc=$res/proc-$pid
    check_cond "verifier $pid of $node is titled '$node verifying'" \
        grep -qE "^cmdline skavreld: $node verifying {2,}\|\$" "$desc"
    # stat: state, parent, process group, session.
    ppid="" pgrp="" session=""
    read -r _ _ ppid pgrp session < <(grep '^stat ' "$desc")
    check_value "verifier of $node: parent, process group and session" \
        "$daemon $pid $pid" "$ppid $pgrp $session"
    check_value "verifier of $node: standard streams" "fds /dev/null /dev/null /dev/null" "$(grep '^fds ' "$desc")"
    check_value "verifier of $node: working directory" "cwd /" "$(grep '^cwd ' "$desc")"
    check_value "verifier of $node: I/O priority" "ionice idle" "$(grep '^ionice ' "$desc")"
    check_cond "verifier of $node read its first slice ($slice bytes; $((after - before)) sectors read)" \
        test $(((after - before) * 512)) -ge "$slice"
    # The slice's pages are dropped once it is read; what the kernel read
    # ahead beyond the slice may stay (the next slice uses it). Kept, the
    # slice would add its own size on top.
    extra=$(((settled - before) * 512 - slice))
    grown=$(((buf1 - buf0) * 1024))
    check_cond "verifier of $node leaves only read-ahead in the page cache (cache grew $grown bytes; read $extra bytes past the slice)" \
        test "$grown" -le $((extra > 0 ? extra + 262144 : 262144)) -a "$grown" -lt "$slice"
    # The daemon forks its verifiers together; each reads first at its turn,
    # ten seconds after the one before (the system log's second of its
    # starting line).
    started=$(awk '$1 == "start" { print $2 }' "$desc")
    first_read=$(starting_second "$node")
    if [ -n "$prev_started" ]; then
        gap=$(((started - prev_started) / 100))
        check_cond "verifier of $node forked with the one before ($gap s)" test "$gap" -ge 0 -a "$gap" -le 2
        gap=$((first_read - prev_first_read))
        check_cond "verifier of $node read first ten seconds after the one before ($gap s)" \
            test "$gap" -ge 9 -a "$gap" -le 12
    fi
    prev_started=$started
    prev_first_read=$first_read
    syslog_expected+="skavreld[$pid]: verify:#(do_verify):starting verify of $node at $(rate_text "$size") per minute"$'\n'
done

# smartd detaches itself at once: its process started with the one the
# daemon forked, give or take a tick; it no longer waits for the verifiers.
smartd_started=$(for p in $smartd_now; do awk '$1 == "start" { print $2 }' "$res/proc-$p"; done | sort -n | head -n 1)
gap=$(((${smartd_started:-0} - ${prev_started:-0}) / 100))
check_cond "smartd started within 5 s of the last verifier ($gap s)" test "$gap" -ge 0 -a "$gap" -le 5

# The system log as busybox syslogd writes it: time, host, facility.priority,
# then the identity with the process id and the message. Only skavreld's
# lines are compared, all of them, in order.
sed -E 's/^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^ ]+ //' "$res/syslog" |
    grep ' skavreld\[' >"$work/syslog.skavreld" || true
check_cond "all skavreld lines are daemon.err" \
    test -z "$(grep -v '^daemon\.err skavreld\[' "$work/syslog.skavreld")"
sed -E 's/^daemon\.err (skavreld\[[0-9]+\]: )([a-z_]+):[0-9]+\(/\1\2:#(/' "$work/syslog.skavreld" \
    >"$work/syslog.skavreld.norm"
check_text "skavreld's lines in the system log" "$syslog_expected" "$work/syslog.skavreld.norm"

# ---- the configuration mounted over ----
check_text "the file mounted over smartd.conf holds the configuration" "# $prefix/etc/smartd.conf
$exp_conf" "$res/mounted.conf"
check_text "no temporary file left beside the mounted configuration" $'.\n..\nsmartd.conf\n' "$res/etc"

# ---- the full configuration directory ----
check_text "the detached run on a full etc" "status 0"$'\n' "$res/full-out"
check_text "smartd started on the old configuration" "args -c $full/etc/smartd.conf
# the configuration before the disk filled up
" "$res/full-smartd"
full_verifiers=""
for v in $verifiers; do
    full_verifiers+="skavreld: ${v%%:*} verifying"$'\n'
done
check_text "verifiers started with a full etc" "$full_verifiers" "$res/full-verifiers"
check_text "the old configuration stays whole" "# the configuration before the disk filled up"$'\n' "$res/full-conf"
check_text "no temporary file left on the full etc" $'.\n..\nfill\nsmartd.conf\n' "$res/full-etc"
full_expected="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $full
util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
${exp_inventory}skavrel:#(main):Can't write smart config $full/etc/smartd.conf: No space left on device
metrics:#(publish):no metrics directory $full/var/lib/prometheus/node-exporter: no metrics written
"
for v in $verifiers; do
    full_expected+="verify:#(do_verify):starting verify of ${v%%:*} at $(rate_text "${v##*:}") per minute"$'\n'
done
sed -E 's/^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^ ]+ //' "$res/full-syslog" | grep ' skavreld\[' |
    sed -E 's/^daemon\.err skavreld\[[0-9]+\]: //' >"$work/full-syslog.skavreld" || true
check_text "skavreld's lines in the system log with a full etc" "$full_expected" "$work/full-syslog.skavreld"

finish
