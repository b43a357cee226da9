#!/bin/bash
# Normal mode in the foreground (-f) with the real smartd, on a machine whose
# only disk is an NVMe namespace. The configuration file carries the
# controller's line and `smartd -q onecheck` accepts it; smartd runs on it
# with the daemon's argument vector; a verifier reads the namespace; the
# inventory line reaches the system log.
. "$(dirname "$0")/lib.sh"

email=ops@example.org
prefix=/opt/skv
ns_size=17179869184   # 16 GiB: a first slice of 1.6 Mb

nvme_controller 0 NVME0042
nvme_namespace 0 1 512 $ns_size

cat >"$work/guest-nvme-normal.sh" <<EOF
describe() {
    echo "cmdline \$(tr '\\0' '|' </proc/\$1/cmdline)"
}

scenario_main() {
    load_mod crct10dif_generic
    load_mod nvme
$guest_map
    mkdir -p /var/lib/smartmontools $prefix/bin
    ln -s /usr/sbin/smartd $prefix/bin/smartd
    syslogd -n -O /var/log/messages &
    wait_until 10 test -S /dev/log || return 1
    sleep 1
    k=\$(kname /dev/nvme0n1)
    before=\$(sectors_read \$k)
    skavreld -f -p $prefix $email </dev/null >/tmp/daemon.out 2>&1 &
    daemon=\$!
    echo "daemon \$daemon" >/tmp/events
    wait_until 60 has_proc "skavreld: /dev/nvme0n1 verifying" || echo "no verifier" >>/tmp/events
    wait_until 30 at_least \$k \$((before + $ns_size / 10080 / 512)) || echo "no first slice" >>/tmp/events
    echo "verifier \$(find_proc "skavreld: /dev/nvme0n1 verifying") \$before \$(sectors_read \$k)" >>/tmp/events
    wait_until 60 has_proc smartd || echo "no smartd" >>/tmp/events
    # smartd detaches itself; give it time to settle, then it must still run.
    sleep 5
    echo "smartd \$(find_proc smartd)" >>/tmp/events

    emit events cat /tmp/events
    for p in \$(find_proc "skavreld: /dev/") \$(find_proc smartd); do
        emit proc-\$p describe \$p
    done
    emit daemon-output cat /tmp/daemon.out
    emit smartd.conf cat $prefix/etc/smartd.conf
    smartd -q onecheck -c $prefix/etc/smartd.conf >/tmp/onecheck 2>&1
    echo "status \$?" >>/tmp/onecheck
    emit onecheck cat /tmp/onecheck
    emit syslog cat /var/log/messages
}
EOF

vm_boot nvme-normal "$work/guest-nvme-normal.sh" || finish
res=$work/nvme-normal

check_text "configuration file" "# $prefix/etc/smartd.conf
$exp_conf" "$res/smartd.conf"
check_value "smartd -q onecheck on the written file" "status 0" "$(tail -n 1 "$res/onecheck")"
check_text "the daemon's own output (it logs to the system log)" "" "$res/daemon-output"
grep '^no ' "$res/events" >"$work/missing"
check_text "nothing missing in the guest" "" "$work/missing"

smartd_now=$(awk '$1 == "smartd" { for (i = 2; i <= NF; i++) print $i }' "$res/events")
check_cond "smartd still runs 5 s after it started" test -n "$smartd_now"
for p in $smartd_now; do
    check_value "argument vector of smartd ($p)" \
        "cmdline smartd|-c|$prefix/etc/smartd.conf|" "$(cat "$res/proc-$p")"
done

read -r _ pid before after < <(grep '^verifier ' "$res/events")
if [ -z "${pid:-}" ]; then
    fail "no verifier seen for /dev/nvme0n1"
else
    check_cond "verifier $pid is titled '/dev/nvme0n1 verifying'" \
        grep -qE "^cmdline skavreld: /dev/nvme0n1 verifying {2,}\|\$" "$res/proc-$pid"
    slice=$((ns_size / 10080))
    check_cond "verifier of /dev/nvme0n1 read its first slice ($slice bytes; $((after - before)) sectors read)" \
        test $(((after - before) * 512)) -ge "$slice"
fi

# The daemon's inventory line and the verifier's start in the system log.
sed -E 's/^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [^ ]+ //; s/^daemon\.err skavreld\[[0-9]+\]: //' "$res/syslog" |
    grep -E '^(thing|verify):' | normalise >"$work/syslog.lines"
check_text "inventory and verifier lines in the system log" \
    "${exp_inventory}verify:#(do_verify):starting verify of /dev/nvme0n1 at $(rate_text $ns_size) per minute
" "$work/syslog.lines"

finish
