# Power cuts under the verifiers (group powercut), sourced by check.sh with
# its helpers (say, section, wait_for, now, elapsed, bad, mbox).
#
# The state directory moves onto a fresh ext4 file system over dm-flakey on
# a loop file, so both verifiers start a new pass, and the power is cut four
# times in that pass. A cut, as xfstests makes one in a single boot: the
# flakey table drops every write from that moment (what the kernel still
# holds never reaches the disk), the whole service is SIGKILLed (daemon,
# verifiers, smartd and a transport on its way), the file system is unmounted
# (the last close drops the device's cache) and mounted again over a table
# that writes, so ext4 recovers from its journal what had reached the disk,
# and the service starts as after a reboot. A real reboot would restart the
# whole guest for each cut, minutes each under TCG; this keeps one boot.
#
# The cut points:
#   first-error   the read error on the first unreadable block is in the
#                 journal (its mail held back, so it is not yet accepted);
#   mail-held     the transport has started and not yet handed the mail on;
#   mail-accepted exim4 has accepted the mail and the transport has not yet
#                 exited, so the verifier has not saved it as sent: the one
#                 cut that may bring a second copy;
#   after-save    seven seconds after the save that marks the mail sent:
#                 past ext4's journal commit (five seconds) and before its
#                 write-back of data (thirty), where a name can outlive its
#                 data; the warning must stay sent.
# "During a mail" needs the transport to be slow enough to cut into: the
# test puts a wrapper at /usr/sbin/sendmail in front of exim4's, which logs
# its start and exim4's acceptance to /run/skv-powercut/transport.log and
# sleeps where the mode file says (hold: before exim4, accept-hold: after
# it; 25 s, under the verifier's 30 s bound for a transport).
#
# Reported per cut, as pc_N_*: the offsets each disk's state had recorded
# (the kernel's view after the kill, before the cut's unmount) and what the
# disk kept (after the recovery), whether the state file is whole, where the
# new verifier resumed, mails about the unreadable blocks, and what runs.

pc=/run/skv-powercut
pc_img=/var/tmp/skv-powercut.img
pc_state=/var/lib/skavreld
pc_t0=$(now)
mkdir -p "$pc"

# The state file of the disk of that capacity (the bad disk's is 16 MiB),
# once it has had one: a cut may leave it unreadable, so its name is kept.
pc_name_of() {
    for f in "$pc_state"/disk-????????????????; do
        grep -qx "capacity $1" "$f" 2>/dev/null && { basename "$f"; return; }
    done
}
# whole, empty, torn or absent: a whole state is 39 lines, magic first,
# the end of the passes held for a pending warning last.
pc_shape() {
    f=$pc_state/$1
    if [ -z "$1" ] || ! [ -e "$f" ]; then echo absent
    elif ! [ -s "$f" ]; then echo empty
    elif [ "$(head -n 1 "$f")" = "skavreld verify state 4" ] && [ "$(wc -l <"$f")" = 39 ] &&
        tail -n 1 "$f" | grep -qE '^held_completed [0-9]+$'; then echo whole
    else echo torn
    fi
}
pc_field() { sed -n "s/^$2 //p" "$pc_state/$1" 2>/dev/null | head -n 1; }
# The first warnings only: a pass read ahead on the idle disk ends soon,
# and its end's mail ("N unreadable blocks on DEV, ...") is another.
pc_unreadable_mails() { grep -ci '^Subject:.*: unreadable blocks on' "$mbox" 2>/dev/null; }
pc_mails0=$(pc_unreadable_mails)
pc_mails() { echo $(($(pc_unreadable_mails) - pc_mails0)); }
pc_cursor() { journalctl -b -n 1 -q --show-cursor -o cat | sed -n 's/^-- cursor: //p'; }
pc_journal() { journalctl -b -q -o cat --no-pager --after-cursor "$pc_cur" "$@"; }
pc_unit_pids() { cat /sys/fs/cgroup/system.slice/skavreld.service/cgroup.procs 2>/dev/null; }
pc_in_unit() { grep -q '^0::/system.slice/skavreld.service$' "/proc/$1/cgroup" 2>/dev/null; }
pc_mode() { echo "$1" >"$pc/mode"; }
pc_transport_lines() { grep -c " $1" "$pc/transport.log" 2>/dev/null; }

pc_table_writes() { echo "0 $pc_sectors flakey $pc_loop 0 180 0"; }
pc_table_drops() { echo "0 $pc_sectors flakey $pc_loop 0 0 180 1 drop_writes"; }
# A new table without freezing the file system first (a freeze would write
# everything out: no cut at all).
pc_load() {
    dmsetup suspend --nolockfs skv-state && dmsetup load skv-state --table "$1" && dmsetup resume skv-state
}

# The transport's starts and acceptances so far are taken at each start of
# the service: a restarted verifier may mail before the test looks.
pc_start() {
    pc_starts=$(pc_transport_lines start)
    pc_accepts=$(pc_transport_lines accepted)
    pc_cur=$(pc_cursor)
    systemctl reset-failed skavreld.service 2>/dev/null
    systemctl start skavreld.service
}
pc_watching() { verifier_of "$bad" && verifier_of sda && [ -n "$(pidof smartd)" ]; }

# ---- set up: the service stopped, the state directory on the flakey device
systemctl stop skavreld.service
modprobe loop
modprobe dm_flakey
rm -f "$pc_img"
truncate -s 64M "$pc_img"
pc_loop=$(losetup -f --show "$pc_img")
pc_sectors=$(blockdev --getsz "$pc_loop")
dmsetup create skv-state --table "$(pc_table_writes)"
udevadm settle -t 10
mkfs.ext4 -q /dev/mapper/skv-state
mount -t ext4 /dev/mapper/skv-state "$pc_state"
chmod 755 "$pc_state"
say "pc_device=$pc_loop $pc_sectors sectors, $(findmnt -n -o SOURCE,FSTYPE,OPTIONS "$pc_state")"
# The test's transport in front of exim4's sendmail.
cp -P /usr/sbin/sendmail "$pc/sendmail.orig"
cat >/usr/sbin/sendmail.skv <<'EOF'
#!/bin/sh
d=/run/skv-powercut
mode=$(cat $d/mode 2>/dev/null)
echo "$$ start $mode" >>$d/transport.log
[ "$mode" = hold ] && sleep 25
/usr/sbin/exim4 "$@"
rc=$?
echo "$$ accepted $rc" >>$d/transport.log
[ "$mode" = accept-hold ] && sleep 25
exit $rc
EOF
chmod 755 /usr/sbin/sendmail.skv
mv -f /usr/sbin/sendmail.skv /usr/sbin/sendmail
: >"$pc/transport.log"
pc_mode hold
pc_start

# pc_cut N NAME MODE: cuts the power now and brings the service back, its
# transport in MODE.
pc_cut() {
    n=$1
    pc_load "$(pc_table_drops)"
    # Who ran in the unit at the cut: both verifiers, and the transport.
    v=0; vu=0
    for p in $(pids_titled "skavreld: /dev/"); do v=$((v + 1)); pc_in_unit "$p" && vu=$((vu + 1)); done
    tr=0; tu=0
    for p in $(pgrep -f '^/bin/sh /usr/sbin/sendmail'); do tr=$((tr + 1)); pc_in_unit "$p" && tu=$((tu + 1)); done
    systemctl kill -s KILL skavreld.service
    say "pc_${n}_name=$2"
    say "pc_${n}_at=$(elapsed "$pc_t0")"
    say "pc_${n}_in_unit=verifiers $vu/$v transports $tu/$tr"
    wait_for 20 sh -c '[ -z "$(cat /sys/fs/cgroup/system.slice/skavreld.service/cgroup.procs 2>/dev/null)" ]'
    say "pc_${n}_left_in_unit=$(pc_unit_pids | wc -l)"
    # No restart on its own: the test starts it once the disk is back.
    systemctl stop skavreld.service
    [ -n "${pc_prev:-}" ] && pc_resumed "$pc_prev"
    # What the verifiers had recorded: the kernel's view, lost from here on.
    bn=${bn:-$(pc_name_of 16777216)}
    an=${an:-$(pc_name_of 8589934592)}
    say "pc_${n}_bad_before=$(pc_shape "$bn") $(pc_field "$bn" offset) pending $(pc_field "$bn" pending) mailed $(pc_field "$bn" mailed)"
    say "pc_${n}_sda_before=$(pc_shape "$an") $(pc_field "$an" offset)"
    umount "$pc_state"
    say "pc_${n}_umount=$? open $(dmsetup info -c --noheadings -o open skv-state | tr -d ' ')"
    pc_load "$(pc_table_writes)"
    dm=$(basename "$(readlink -f /dev/mapper/skv-state)")
    k=$(dmesg | grep -c "EXT4-fs ($dm)")
    mount -t ext4 /dev/mapper/skv-state "$pc_state"
    say "pc_${n}_mount=$? $(dmesg | grep "EXT4-fs ($dm)" | tail -n +$((k + 1)) | sed 's/^\[[^]]*\] //' | tr '\n' ';')"
    # What the disk kept.
    bn=${bn:-$(pc_name_of 16777216)}
    an=${an:-$(pc_name_of 8589934592)}
    say "pc_${n}_bad_after=$(pc_shape "$bn") $(pc_field "$bn" offset) pending $(pc_field "$bn" pending) mailed $(pc_field "$bn" mailed)"
    say "pc_${n}_sda_after=$(pc_shape "$an") $(pc_field "$an" offset)"
    ls -l "$pc_state" | section "pc_${n}_dir"
    say "pc_${n}_mails=$(pc_mails)"
    pc_mode "$3"
    pc_start
    pc_prev=$n
}

# Where each verifier of the start after cut N took up its pass again, as
# far as it has come: a verifier sends its pending mail before it says so,
# and the next cut may fall in that mail ("not-yet").
pc_resumed() {
    pc_journal -t skavreld >/tmp/pc.journal
    for d in "$bad" sda; do
        r=$(grep -E "resuming verify of /dev/$d at byte" /tmp/pc.journal | head -n 1 | sed 's/.* at byte //')
        if grep -qE "starting verify of /dev/$d " /tmp/pc.journal; then r=${r:-0}; else r=not-yet; fi
        say "pc_${1}_${d}_resumed=$r"
    done
    say "pc_${1}_ignored=$(grep -c 'ignoring verify state' /tmp/pc.journal)"
    head -n 40 /tmp/pc.journal | section "pc_${1}_journal"
}

# 1: the first unreadable block met, its warning not yet accepted.
t=$(now)
timed pc_1_wait 120 sh -c "journalctl -b -q -o cat --no-pager --after-cursor '$pc_cur' | grep -q 'read error on /dev/$bad at block'"
pc_cut 1 first-error hold

# 2: the transport running, the mail not handed on.
t=$(now)
timed pc_2_wait 120 sh -c "[ \"\$(grep -c ' start' $pc/transport.log)\" -gt $pc_starts ]"
pc_cut 2 mail-held accept-hold

# 3: exim4 has accepted the mail, the transport has not yet exited.
t=$(now)
timed pc_3_wait 120 sh -c "[ \"\$(grep -c ' accepted' $pc/transport.log)\" -gt $pc_accepts ]"
pc_cut 3 mail-accepted pass

# 4: the save after the mail went out (the warning saved as sent), then
# seven seconds.
t=$(now)
timed pc_4_wait 120 sh -c "grep -qsx 'pending 0' $pc_state/$bn"
sleep 7
pc_cut 4 after-save pass

# After the last recovery: the watch goes on.
t=$(now)
timed pc_watch_wait 90 pc_watching
wait_for 60 sh -c "journalctl -b -q -o cat --no-pager -t skavreld --after-cursor '$pc_cur' | grep -q 'starting verify of /dev/$bad '"
pc_resumed 4
wait_for 30 sh -c "[ \"\$(exim4 -bpc)\" = 0 ]"
exim4 -qff
sleep 2
say "pc_final_verified=$(verified | tr '\n' ' ')"
say "pc_final_smartd=$(pidof smartd | wc -w)"
say "pc_final_active=$(systemctl is-active skavreld.service)"
say "pc_final_mails=$(pc_mails)"
say "pc_final_bad=$(pc_shape "$bn") $(pc_field "$bn" offset) pending $(pc_field "$bn" pending) mailed $(pc_field "$bn" mailed)"
cat "$pc/transport.log" | section pc_transport
grep -i '^Subject:.*: unreadable blocks on' "$mbox" | tail -n "$(pc_mails)" | section pc_subjects

# ---- back as it was: the state directory on the root file system
systemctl stop skavreld.service
umount "$pc_state"
dmsetup remove skv-state
losetup -d "$pc_loop"
rm -f "$pc_img"
cp -P "$pc/sendmail.orig" /usr/sbin/sendmail.skv && mv -f /usr/sbin/sendmail.skv /usr/sbin/sendmail
systemctl reset-failed skavreld.service 2>/dev/null
systemctl start skavreld.service
wait_for 60 sh -c '[ -n "$(pidof smartd)" ]'
say "pc_restored=$(readlink /usr/sbin/sendmail) $(systemctl is-active skavreld.service)"
say "pc_total_s=$(elapsed "$pc_t0")"
