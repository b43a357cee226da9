#!/bin/bash
# The verifier on the real kernel, against a scsi_debug disk whose whole
# first slice is unreadable (opts=2: direct reads of those blocks fail with
# ENODATA, buffered ones come back short):
#   - the error line names the first unreadable block; after 16 of them the
#     rest of the bad area is skipped, with one line; nothing is "gone away",
#     and the verifier goes on;
#   - while someone else reads the disk, the verifier keeps to its schedule
#     (a slice a minute): it reads no slice before its time, and none after
#     it either;
#   - stopped with SIGTERM, it saves its place (the next block not yet
#     counted included) and ends; a daemon started again resumes there and
#     reads the second slice when the pass's schedule says, counting
#     nothing twice;
#   - once the other reader stops, the verifier reads ahead of its
#     schedule, its saved place only ever moving forward;
#   - the page cache of the disk is left as it was: pages that someone else
#     cached before stay, and the verifier adds none.
# A second disk, seen by the daemon's probe, is replaced by a character node
# (the null device's numbers) before its verifier starts: that verifier
# says it is not a block device and reads nothing.
# Then, on that disk throttled by QEMU to 50 MB/s with the `none`
# scheduler, the verifier benchmark runs and its figures are kept in the
# work directory (bench.txt); they are reported, not judged. A third such
# disk, of 64 GiB (slices of several MiB, as on real disks, where the small
# one has one 26 KiB read a slice), gives the foreground latencies alone
# (bench-large.txt), under bursts and under continuous load. A fourth disk of
# 64 GiB behaves like a hard disk: QEMU allows it 150 requests and 150 MB/s
# a second, so that each read costs about a seek's time; it gives the same
# latencies (bench-hdd.txt).
. "$(dirname "$0")/lib.sh"

# The benchmark takes a few minutes of emulated time.
boot_timeout=${SKV_BOOT_TIMEOUT:-1500}
guest_bin=${SKV_GUEST_BIN:-$vm_dir/../../guest-bin}
for tool in cached_pages light_reader verify_bench; do
    [ -x "$guest_bin/$tool" ] || { fail "no $guest_bin/$tool (build the skavreld_static target)"; finish; }
    mkdir -p "$work/verify.extra/sbin"
    cp "$guest_bin/$tool" "$work/verify.extra/sbin/$tool"
done

email=ops@example.org
prefix=/opt/skv
kver=$(cat "$vm_dir/vmlinux.version")
debug_ko=$(find "/lib/modules/$kver" -name 'scsi_debug.ko*' | head -n 1)
debug_date=$(strings -n 8 "$debug_ko" | grep -xE '20[0-9]{6}' | head -n 1)
[ -n "$debug_date" ] || { fail "no version date found in $debug_ko"; finish; }

vendor=SKVDEBUG
product=VERIFY-MEDIUM-01
size=1073741824         # virtual_gb=1 over a 16 MiB store
rate=$((size / 10080))  # 106522 bytes: blocks 0 to 208 in the first slice
bad_start=0
bad_count=209           # the whole first slice, the edge it shares with the second included
bench_product=VERIFY-BENCH-02
bench_size=268435456
large_product=VERIFY-BENCH-03
large_size=68719476736
hdd_product=VERIFY-BENCH-04

qemu_args+=(-object throttle-group,id=tg0,x-bps-total=52428800)
qemu_args+=(-blockdev driver=null-co,node-name=bench0,size=$bench_size,read-zeroes=on)
qemu_args+=(-blockdev driver=throttle,node-name=bench1,throttle-group=tg0,file=bench0)
qemu_args+=(-device virtio-scsi-pci,id=vs0 -device scsi-hd,bus=vs0.0,drive=bench1,product=$bench_product)
qemu_args+=(-object throttle-group,id=tg1,x-bps-total=52428800)
qemu_args+=(-blockdev driver=null-co,node-name=large0,size=$large_size,read-zeroes=on)
qemu_args+=(-blockdev driver=throttle,node-name=large1,throttle-group=tg1,file=large0)
qemu_args+=(-device scsi-hd,bus=vs0.0,drive=large1,product=$large_product)
qemu_args+=(-object throttle-group,id=tg2,x-iops-total=150,x-bps-total=157286400)
qemu_args+=(-blockdev driver=null-co,node-name=hdd0,size=$large_size,read-zeroes=on)
qemu_args+=(-blockdev driver=throttle,node-name=hdd1,throttle-group=tg2,file=hdd0)
qemu_args+=(-device scsi-hd,bus=vs0.0,drive=hdd1,product=$hdd_product)

cat >"$work/guest-verify.sh" <<EOF

has_line() {
    grep -q "\$1" /var/log/messages
}

no_verifier() {
    [ -z "\$(find_proc "skavreld: /dev/")" ]
}

state_offset() {
    grep -qx "offset \$1" $prefix/var/lib/skavreld/disk-* 2>/dev/null
}

offset_now() {
    state_field offset
}

state_field() {
    sed -n "s/^\$1 //p" $prefix/var/lib/skavreld/disk-???????????????? 2>/dev/null
}

# Seconds since the pass began, by the state's own start.
pass_seconds() {
    echo \$((\$(date +%s) - \$(state_field pass_started)))
}

offset_past() {
    [ "\$(offset_now)" -ge \$1 ] 2>/dev/null
}

# stop_all: ends the daemon and its verifiers (any other one, too, so that
# the next start is not refused).
stop_all() {
    kill \$(find_proc "skavreld: /dev/") \$daemon 2>/dev/null
    wait \$daemon 2>/dev/null
    wait_until 10 no_verifier || echo "verifier still there after SIGTERM" >>/tmp/events
}

scenario_main() {
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod scsi_debug opts=2 medium_error_start=$bad_start medium_error_count=$bad_count \
        dev_size_mb=16 virtual_gb=1 inq_vendor=$vendor inq_product=$product
    disk_node /dev/sda $product || return 1
    load_mod virtio_pci
    load_mod virtio_scsi
    disk_node /dev/sdb $bench_product || return 1
    mkdir -p $prefix/bin
    syslogd -n -O /var/log/messages &
    wait_until 10 test -S /dev/log || return 1
    sleep 1
    sync
    echo 3 >/proc/sys/vm/drop_caches
    # Someone else's pages of the disk, inside the second slice, kept while
    # the disk is open (the kernel drops them at its last close).
    exec 5</dev/sda
    dd if=/dev/sda of=/dev/null bs=4096 skip=30 count=8 2>/dev/null
    sleep 1
    echo "cached-before \$(cached_pages /dev/sda)" >/tmp/events
    # Someone else reads the disk lightly, past the bad area, all along:
    # never idle for the verifier's half second.
    light_reader /dev/sda 4 50 &
    reader=\$!

    skavreld -f -p $prefix $email </dev/null >/tmp/daemon.out 2>&1 &
    daemon=\$!
    # The second disk's verifier starts ten seconds after the first's: by
    # then a character node sits at its name.
    wait_until 30 has_proc "skavreld: /dev/sda verifying" || echo "no verifier" >>/tmp/events
    rm -f /dev/sdb
    mknod -m 0660 /dev/sdb c 1 3
    wait_until 60 has_line "read error on /dev/sda" || echo "no error line" >>/tmp/events
    wait_until 30 state_offset $rate || echo "no state saved after the first slice" >>/tmp/events
    wait_until 30 has_line "/dev/sdb is not a block device" || echo "no line for the character node" >>/tmp/events
    # Busy, the second slice waits for its minute.
    sleep 10
    stop_all
    emit state-files ls -1 $prefix/var/lib/skavreld
    emit state cat $prefix/var/lib/skavreld/disk-????????????????

    # A second start resumes where the first left off; still busy, the disk
    # gets the next slice when the pass's schedule says, and the one after
    # not before its own minute. The character node is gone, and with it
    # that disk.
    rm -f /dev/sdb
    resumed=\$(offset_now)
    skavreld -f -p $prefix $email </dev/null >>/tmp/daemon.out 2>&1 &
    daemon=\$!
    wait_until 60 has_line "resuming verify of /dev/sda" || echo "no resume line" >>/tmp/events
    wait_until 90 offset_past \$((resumed + $rate)) || echo "no slice on its schedule" >>/tmp/events
    echo "next-slice \$(offset_now) \$(pass_seconds)" >>/tmp/events
    sleep 5
    echo "busy-offset \$(offset_now) \$(pass_seconds)" >>/tmp/events

    # Idle: the verifier reads ahead.
    kill \$reader
    wait \$reader 2>/dev/null
    wait_until 60 offset_past \$((resumed + 12 * $rate)) || echo "no reading ahead on the idle disk" >>/tmp/events
    i=0
    while [ \$i -lt 20 ]; do
        echo "idle-offset \$(offset_now)" >>/tmp/events
        usleep 100000
        i=\$((i + 1))
    done
    echo "cached-after \$(cached_pages /dev/sda)" >>/tmp/events
    stop_all
    exec 5<&-
    emit state-2 cat $prefix/var/lib/skavreld/disk-????????????????

    emit events cat /tmp/events
    emit daemon-output cat /tmp/daemon.out
    emit syslog cat /var/log/messages

    # The throttled disk's block node again, for the benchmark.
    node_for /dev/sdb b /sys/block/\$(kname /dev/sdb)
    echo none >/sys/block/\$(kname /dev/sdb)/queue/scheduler
    emit bench verify_bench -r 3 -s 4 /dev/sdb
    disk_node /dev/sdc $large_product || return 1
    echo none >/sys/block/\$(kname /dev/sdc)/queue/scheduler
    emit bench-large verify_bench -r 5 -s 4 -t /dev/sdc
    emit bench-large-c verify_bench -r 3 -s 4 -t -c /dev/sdc
    disk_node /dev/sdd $hdd_product || return 1
    echo none >/sys/block/\$(kname /dev/sdd)/queue/scheduler
    emit bench-hdd verify_bench -r 3 -s 4 -t /dev/sdd
    emit bench-hdd-c verify_bench -r 3 -s 4 -t -c /dev/sdd
}
EOF

vm_boot verify "$work/guest-verify.sh" || finish
res=$work/verify

check_text "the daemon's own output (it logs to the system log)" "" "$res/daemon-output"
check_cond "every wait ended in time" test -z "$(grep -E '^no |still there' "$res/events")"

# Only the verifiers' lines, without their process ids.
sed -nE 's/^.* skavreld\[[0-9]+\]: (verify:[0-9]+\(.*)$/\1/p' "$res/syslog" >"$work/verify-lines"
start_line="verify:#(do_verify):starting verify of /dev/sda at $(rate_text $size) per minute"
check_text "the verifiers' lines in the system log" "$start_line
verify:#(do_verify):read error on /dev/sda at block 0: No data available
verify:#(do_verify):can't mail unreadable blocks warning about /dev/sda: /usr/sbin/sendmail: No such file or directory
verify:#(do_verify):/dev/sdb is not a block device, not verified
verify:#(do_verify):skipped 193 blocks of a bad area on /dev/sda at block 16
verify:#(do_verify):can't mail unreadable blocks warning about /dev/sda: /usr/sbin/sendmail: No such file or directory
$start_line
verify:#(do_verify):resuming verify of /dev/sda at byte $(sed -n 's/^offset //p' "$res/state")
" "$work/verify-lines"

# The state file: named by a hash, holding the disk's identity as hex.
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
# Beside it only its temporary file (the state of the minute before) and the
# daemon's inventory.
state_name=$(grep -E '^disk-[0-9a-f]{16}$' "$res/state-files")
check_cond "one state file, named disk-<16 hex digits>" \
    test "$(grep -cE '^disk-[0-9a-f]{16}$' "$res/state-files")" = 1 \
    -a -z "$(grep -vxF -e "$state_name" -e "$state_name.tmp" -e inventory "$res/state-files")"
# What the pass counted: 16 unreadable blocks, then the rest of the slice
# (blocks 16 to 208) skipped; the next block to count is 209, so the second
# slice, which starts at the shared block 208, counts nothing again.
fields="^(offset|next_block|bad_blocks|bad_runs|skipped_blocks|ranges|block_size|device|passes) "
grep -E "$fields" "$res/state" >"$work/state-fields"
grep -E "$fields" "$res/state-2" >"$work/state-2-fields"
# on_schedule OFFSET SECONDS: a pass SECONDS old, with a slice a minute,
# has read exactly the slices up to OFFSET: the last of them was due
# (slice k at k - 1 minutes; the state counts whole seconds) and the next
# is not yet late.
on_schedule() {
    local k=$(($1 / rate))
    [ $(($1 % rate)) = 0 ] && [ "$2" -ge $(((k - 1) * 60 - 1)) ] && [ "$2" -lt $((k * 60 + 5)) ]
}
field() { sed -n "s/^$1 //p" "$2"; }
first=$(field offset "$res/state")
first_age=$(($(field updated "$res/state") - $(field pass_started "$res/state")))
check_cond "busy, the first verifier kept to its schedule: at $first after $first_age s" \
    on_schedule "${first:-1}" "$first_age"
first_next=$(((first + 511) / 512))
[ "$first" = "$rate" ] && first_next=209
check_text "the state saved when the first verifier was stopped" "device $(hex /dev/sda)
block_size 512
offset $first
next_block $first_next
bad_blocks 16
bad_runs 1
skipped_blocks 193
ranges 0+16
passes 0
" "$work/state-fields"
# Busy, after the restart: the next slice at its minute of the pass, not
# before and hardly after, the stop and the restart notwithstanding; five
# seconds on, still no more.
read -r _ next_off next_age <<<"$(grep '^next-slice ' "$res/events")"
check_value "busy, the slice after the restart" "$((first + rate))" "${next_off:-none}"
check_cond "busy, it came on its schedule: ${next_age:-?} s into the pass, due at $((first / rate * 60)) s" \
    test "${next_age:-0}" -ge $((first / rate * 60 - 1)) -a "${next_age:-999}" -le $((first / rate * 60 + 10))
read -r _ busy_off busy_age <<<"$(grep '^busy-offset ' "$res/events")"
check_cond "busy, no slice ahead of its schedule: at ${busy_off:-?} after ${busy_age:-?} s" \
    on_schedule "${busy_off:-1}" "${busy_age:-0}"
# Idle, it reads ahead: whole slices, never back.
awk '$1 == "idle-offset" { print $2 }' "$res/events" >"$work/idle-offsets"
ahead=$((first + 12 * rate))
check_cond "idle, the verifier read ahead: its place only moved forward, in whole slices, from $ahead on" \
    awk -v r=$rate -v a=$ahead 'NR == 1 && $1 < a { bad = 1 } $1 < last || $1 % r != 0 { bad = 1 } { last = $1 }
        END { exit bad || NR < 10 }' "$work/idle-offsets"
last=$(field offset "$res/state-2")
check_cond "the state saved after reading ahead is past slice $((ahead / rate)) (${last:-?})" \
    test "${last:-0}" -ge $ahead -a $((${last:-1} % rate)) = 0
check_text "the state after reading ahead" "device $(hex /dev/sda)
block_size 512
offset ${last:-?}
next_block $(((${last:-0} + 511) / 512))
bad_blocks 16
bad_runs 1
skipped_blocks 193
ranges 0+16
passes 0
" "$work/state-2-fields"
check_cond "the state is of the newest version" grep -qx "skavreld verify state 4" "$res/state"

# Direct reads: what others cached stays, and nothing is added.
before=$(awk '$1 == "cached-before" { print $2 }' "$res/events")
after=$(awk '$1 == "cached-after" { print $2 }' "$res/events")
check_cond "someone else's pages of the disk were cached before the verifier (${before:-?} pages)" \
    test "${before:-0}" -ge 8
check_value "pages of the disk in the page cache after the verifier's slice" "${before:-?}" "${after:-none}"

# The benchmark's figures, for the record.
cp "$res/bench" "$work/bench.txt" 2>/dev/null
check_cond "the benchmark ran on the throttled disk (figures in $work/bench.txt)" \
    grep -q '^target ' "$res/bench"
cat "$res/bench" 2>/dev/null
cp "$res/bench-large" "$work/bench-large.txt" 2>/dev/null
check_cond "the latencies ran on the large throttled disk (figures in $work/bench-large.txt)" \
    grep -q '^target ' "$res/bench-large"
cat "$res/bench-large" 2>/dev/null
for run in large-c hdd hdd-c; do
    cp "$res/bench-$run" "$work/bench-$run.txt" 2>/dev/null
    check_cond "the latencies ran ($run; figures in $work/bench-$run.txt)" grep -q '^target ' "$res/bench-$run"
    cat "$res/bench-$run" 2>/dev/null
done

finish
