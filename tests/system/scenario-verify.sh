#!/bin/bash
# The verifier on the real kernel, against a scsi_debug disk with a run of
# medium errors in its first slice (opts=2: direct reads of those blocks
# fail with ENODATA, buffered ones come back short):
#   - the error line names the first unreadable block;
#   - the page cache of the disk is left as it was: pages that someone else
#     cached before stay, and the verifier adds none;
#   - the place of the pass is saved after the slice, and a daemon started
#     again resumes there.
# Then, on a second disk throttled by QEMU to 50 MB/s with the `none`
# scheduler, the verifier benchmark runs and its figures are kept in the
# work directory (bench.txt); they are reported, not judged. A third such
# disk, of 64 GiB (slices of several MiB, as on real disks, where the small
# one has one 26 KiB read a slice), gives the foreground latencies alone
# (bench-large.txt).
. "$(dirname "$0")/lib.sh"

# The benchmark takes a few minutes of emulated time.
boot_timeout=${SKV_BOOT_TIMEOUT:-600}
guest_bin=${SKV_GUEST_BIN:-$vm_dir/../../guest-bin}
for tool in cached_pages verify_bench; do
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
bad_start=150
bad_count=4
bench_product=VERIFY-BENCH-02
bench_size=268435456
large_product=VERIFY-BENCH-03
large_size=68719476736

qemu_args+=(-object throttle-group,id=tg0,x-bps-total=52428800)
qemu_args+=(-blockdev driver=null-co,node-name=bench0,size=$bench_size,read-zeroes=on)
qemu_args+=(-blockdev driver=throttle,node-name=bench1,throttle-group=tg0,file=bench0)
qemu_args+=(-device virtio-scsi-pci,id=vs0 -device scsi-hd,bus=vs0.0,drive=bench1,product=$bench_product)
qemu_args+=(-object throttle-group,id=tg1,x-bps-total=52428800)
qemu_args+=(-blockdev driver=null-co,node-name=large0,size=$large_size,read-zeroes=on)
qemu_args+=(-blockdev driver=throttle,node-name=large1,throttle-group=tg1,file=large0)
qemu_args+=(-device scsi-hd,bus=vs0.0,drive=large1,product=$large_product)

cat >"$work/guest-verify.sh" <<EOF

has_line() {
    grep -q "\$1" /var/log/messages
}

state_saved() {
    ls $prefix/var/lib/skavreld/disk-* >/dev/null 2>&1
}

verifier_pid() {
    find_proc "skavreld: /dev/sda verifying"
}

# stop_all: ends the daemon and its verifier.
stop_all() {
    kill \$(verifier_pid) \$daemon 2>/dev/null
    wait \$daemon 2>/dev/null
    wait_until 10 test -z "\$(verifier_pid)"
}

scenario_main() {
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod scsi_debug opts=2 medium_error_start=$bad_start medium_error_count=$bad_count \
        dev_size_mb=16 virtual_gb=1 inq_vendor=$vendor inq_product=$product
    disk_node /dev/sda $product || return 1
    mkdir -p $prefix/bin
    syslogd -n -O /var/log/messages &
    wait_until 10 test -S /dev/log || return 1
    sleep 1
    sync
    echo 3 >/proc/sys/vm/drop_caches
    # Someone else's pages of the disk, inside the first slice, kept while
    # the disk is open (the kernel drops them at its last close).
    exec 5</dev/sda
    dd if=/dev/sda of=/dev/null bs=4096 count=8 2>/dev/null
    sleep 1
    echo "cached-before \$(cached_pages /dev/sda)" >/tmp/events

    skavreld -f -p $prefix $email </dev/null >/tmp/daemon.out 2>&1 &
    daemon=\$!
    wait_until 60 has_line "read error on /dev/sda" || echo "no error line" >>/tmp/events
    wait_until 30 state_saved || echo "no state saved" >>/tmp/events
    sleep 1
    echo "cached-after \$(cached_pages /dev/sda)" >>/tmp/events
    stop_all
    exec 5<&-
    emit state-files ls $prefix/var/lib/skavreld
    emit state cat $prefix/var/lib/skavreld/disk-*

    # A second start resumes where the first left off.
    skavreld -f -p $prefix $email </dev/null >>/tmp/daemon.out 2>&1 &
    daemon=\$!
    wait_until 60 has_line "resuming verify of /dev/sda" || echo "no resume line" >>/tmp/events
    sleep 1
    stop_all

    emit events cat /tmp/events
    emit daemon-output cat /tmp/daemon.out
    emit syslog cat /var/log/messages

    # Only now the throttled disk gets a node: the daemon never saw it.
    load_mod virtio_pci
    load_mod virtio_scsi
    disk_node /dev/sdb $bench_product || return 1
    echo none >/sys/block/\$(kname /dev/sdb)/queue/scheduler
    emit bench verify_bench -r 5 -s 4 /dev/sdb
    disk_node /dev/sdc $large_product || return 1
    echo none >/sys/block/\$(kname /dev/sdc)/queue/scheduler
    emit bench-large verify_bench -r 5 -s 4 -t /dev/sdc
}
EOF

vm_boot verify "$work/guest-verify.sh" || finish
res=$work/verify

check_text "the daemon's own output (it logs to the system log)" "" "$res/daemon-output"
check_cond "the error line came within a minute" test -z "$(grep -E '^no ' "$res/events")"

# Only the verifiers' lines, without their process ids.
sed -nE 's/^.* skavreld\[[0-9]+\]: (verify:[0-9]+\(.*)$/\1/p' "$res/syslog" >"$work/verify-lines"
start_line="verify:#(do_verify):starting verify of /dev/sda at $(rate_text $size) per minute"
check_text "the verifiers' lines in the system log" "$start_line
verify:#(do_verify):read error on /dev/sda at block $bad_start: No data available
$start_line
verify:#(do_verify):resuming verify of /dev/sda at byte $rate
" "$work/verify-lines"

# The state file: named by a hash, holding the disk's identity as hex.
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
check_cond "one state file, named disk-<16 hex digits>" \
    test "$(grep -cE '^disk-[0-9a-f]{16}$' "$res/state-files")" = 1 -a "$(wc -l <"$res/state-files")" = 1
check_text "the state after the first slice" "skavreld verify state 1
model $(hex $product)
serial $(hex "$debug_date")
capacity $size
offset $rate
bad_blocks $bad_count
bad_runs 1
" "$res/state"

# Direct reads: what others cached stays, and nothing is added.
before=$(awk '$1 == "cached-before" { print $2 }' "$res/events")
after=$(awk '$1 == "cached-after" { print $2 }' "$res/events")
check_cond "someone else's pages of the disk were cached before the verifier (${before:-?} pages)" \
    test "${before:-0}" -ge 8
check_value "pages of the disk in the page cache after the verifier's slice" "${before:-?}" "${after:-none}"

# The benchmark's figures, for the record.
cp "$res/bench" "$work/bench.txt" 2>/dev/null
check_cond "the benchmark ran on the throttled disk (figures in $work/bench.txt)" \
    grep -q '^goals: ' "$res/bench"
cat "$res/bench" 2>/dev/null
cp "$res/bench-large" "$work/bench-large.txt" 2>/dev/null
check_cond "the latencies ran on the large throttled disk (figures in $work/bench-large.txt)" \
    grep -q '^goals: ' "$res/bench-large"
cat "$res/bench-large" 2>/dev/null

finish
