#!/bin/bash
# SCSI conditions made by the kernel's scsi_debug driver, one unit per phase
# of one boot, each listed by `skavreld -l` on its own:
#   ua        a unit with a pending power-on UNIT ATTENTION
#   notready  a unit that stays NOT READY (becoming ready) for ten minutes
#   tape      a tape unit
#   sector4k  a disk with 4096-byte sectors, driven by sd
#   huge      a 3 TiB disk of 512-byte blocks, beyond READ CAPACITY(10)
#   huge4k    a 20 TiB disk of 4096-byte blocks, driven by sd
#   busy      a unit that ends TEST UNIT READY with TASK SET FULL, no sense
# and one phase on a disk QEMU emulates:
#   qemu3t    a 3 TiB virtio-scsi disk on a sparse image, driven by sd
# and a last phase with six disks at once:
#   twins     two scsi_debug hosts of three targets each, driven by sd. The
#             driver makes a unit's serial number and NAA id from (host + 1)
#             * 2000 + target * 1000 + lun, so the third target of one host
#             repeats the ids of the first target of the next. With
#             per_host_store=0 (the default) every unit of the driver reads
#             and writes one store, so two units with one id are one unit's
#             data as far as anyone can tell: a marker written through one
#             path is read back through the other. The daemon lists each
#             unit once ("would verify" the first path, a line naming the
#             other), and run in normal mode starts one verifier per unit,
#             each with a state file of its own.
# and a phase with SCSI disks given to smartd by their SMART
# (SKAVRELD_SCSI_SMART=1), with the real smartd:
#   smart     a scsi_debug disk (its informational exceptions page has
#             DEXCPT set: SMART off, until sg_wr_mode clears it), the QEMU
#             disk above (no such page) and a LIO fileio disk behind
#             tcm_loop (DEXCPT clear: SMART on). The lines listed are
#             judged, `smartd -q onecheck` must accept the file, and the
#             daemon's smartd must monitor exactly the disks with SMART on
#             and keep running, before and after a SIGHUP re-probe that
#             follows turning SMART on in the scsi_debug disk.
# and, in normal mode, a crowd of 32 disks of 4 GiB (slices of 416 KiB,
# so that each verifier's reads fill its buffer): smartd must start within
# 5 s of the daemon, however many verifiers wait their turns, and each
# verifier that has read must hold at most 512 KiB Pss (from
# /proc/PID/smaps_rollup; the figures are printed).
# The scsi_debug units without a disk driver use no_uld=1: nothing consumes
# the pending conditions before the daemon, and the daemon is given a
# /dev/sda with the numbers of the unit's generic SCSI device. scsi_debug
# logs every command it receives (opts bit 0), so the commands the daemon
# sent, in order, and the sense keys they met are compared as well as its
# output. Where sd drives the disk, its size from BLKGETSIZE64 is compared
# too, so that the expected capacity is the kernel's own. The unique id the
# scan gives each disk (from VPD pages 0x80 and 0x83, shown by the guest tool
# thing_ids) is compared with the unit serial number and the NAA id that the
# kernel itself read from the unit (vpd_pg80 and wwid in sysfs).
. "$(dirname "$0")/lib.sh"

# The crowd of disks takes a minute or two of emulated time.
boot_timeout=${SKV_BOOT_TIMEOUT:-600}
guest_bin=${SKV_GUEST_BIN:-$vm_dir/../../guest-bin}
[ -x "$guest_bin/thing_ids" ] || { fail "no $guest_bin/thing_ids (build the skavreld_static target)"; finish; }
mkdir -p "$work/scsi.extra/sbin"
cp "$guest_bin/thing_ids" "$work/scsi.extra/sbin/thing_ids"

prefix=/opt/skv
kver=$(cat "$vm_dir/vmlinux.version")
# scsi_debug puts its version date into the vendor-specific INQUIRY bytes
# 36-43, which the daemon shows as the serial number.
debug_ko=$(find "/lib/modules/$kver" -name 'scsi_debug.ko*' | head -n 1)
debug_date=$(strings -n 8 "$debug_ko" | grep -xE '20[0-9]{6}' | head -n 1)
[ -n "$debug_date" ] || { fail "no version date found in $debug_ko"; finish; }

vendor=SKVDEBUG   # all INQUIRY texts at full width: 8, 16 and 4 characters
phases="ua notready tape sector4k huge huge4k busy qemu3t"
declare -A params product rev opts setup

for ph in $phases; do opts[$ph]=1; done
product[ua]=UNIT-ATTENTION01;  rev[ua]=R001
params[ua]="no_uld=1 dev_size_mb=64"
product[notready]=NOT-READY-UNIT02; rev[notready]=R002
params[notready]="no_uld=1 dev_size_mb=32 tur_ms_to_ready=600000"
product[tape]=TAPE-UNIT-000003; rev[tape]=R003
params[tape]="no_uld=1 ptype=1"
product[sector4k]=SECTOR-4096-UN04; rev[sector4k]=R004
params[sector4k]="sector_size=4096 dev_size_mb=256"
product[huge]=HUGE-DISK-3TB-05; rev[huge]=R005
params[huge]="no_uld=1 virtual_gb=3072"
product[huge4k]=HUGE-4K-20TB-U07; rev[huge4k]=R007
params[huge4k]="sector_size=4096 virtual_gb=20480"
# Rare TASK SET FULL (opts bit 11) on every command, once the unit's queue
# depth is 1: TEST UNIT READY and READ CAPACITY that would end well end with
# that status instead, and no sense; INQUIRY is exempt.
product[busy]=TASK-SET-FULL-08; rev[busy]=R008
params[busy]="no_uld=1 dev_size_mb=16 every_nth=1"
opts[busy]=0x801
setup[busy]='echo 1 >/sys/class/scsi_generic/$(kname /dev/sda)/device/queue_depth || return 1'

# The QEMU disk: a sparse raw image of 3 TiB in the work directory.
qemu_vendor=SKVQEMU
product[qemu3t]=SPARSE-3TIB-DK06; rev[qemu3t]=Q006
qemu_size=$((3 << 40))
image=$work/qemu3t.raw
truncate -s "$qemu_size" "$image" || { fail "cannot make the sparse image $image"; finish; }
qemu_args+=(-blockdev "driver=file,node-name=img,filename=$image"
    -blockdev "driver=raw,node-name=qemu3t,file=img"
    -device virtio-scsi-pci,id=vs0
    -device "scsi-hd,bus=vs0.0,drive=qemu3t,vendor=$qemu_vendor,product=${product[qemu3t]},ver=${rev[qemu3t]},logical_block_size=512,physical_block_size=512")

smart_product=SMART-OFF-ON-011
smart_prefix=/opt/skv-smart
twins_product=TWIN-PATHS-UNIT9
crowd_product=CROWD-OF-DISKS10
# A one-off run with more (SKV_CROWD_DISKS=256) measures the scale.
crowd_count=${SKV_CROWD_DISKS:-32}
twins_rev=R009
twins_count=6

guest_phases=""
for ph in $phases; do
    load="load_mod scsi_debug opts=${opts[$ph]} inq_vendor=$vendor inq_product=${product[$ph]} inq_rev=${rev[$ph]} ${params[$ph]-}"
    unload="rmmod scsi_debug"
    [ $ph = qemu3t ] && load=: unload=:
    node="disk_node /dev/sda ${product[$ph]} || return 1
    emit $ph-size64 blockdev --getsize64 /dev/sda"
    case "${params[$ph]-}" in *no_uld=1*) node="sg_node /dev/sda ${product[$ph]} || return 1" ;; esac
    guest_phases+="
    $load
    $node
    ${setup[$ph]-}
    run_phase $ph
    $unload
    rm -f /dev/sda
    : >/tmp/skv-nodes"
done

cat >"$work/guest-scsi.sh" <<EOF
# page_text FILE: a VPD page's text after its 4-byte header, as a line.
page_text() {
    tail -c +5 "\$1"
    echo
}

run_phase() {
    dmesg -c >/dev/null
    timeout 120 skavreld -l -p $prefix >/tmp/out 2>/tmp/err
    echo \$? >/tmp/status
    emit \$1-stdout cat /tmp/out
    emit \$1-stderr cat /tmp/err
    emit \$1-status cat /tmp/status
    emit \$1-kernel dmesg -c
    # The unique ids, after the commands above were taken from the kernel log,
    # and what the kernel read of the unit's vital product data.
    thing_ids >/tmp/ids 2>&1
    emit \$1-ids grep '^id ' /tmp/ids
    d=\$(kname /dev/sda)
    dev=/sys/block/\$d/device
    [ -d \$dev ] || dev=/sys/class/scsi_generic/\$d/device
    [ -f \$dev/wwid ] && emit \$1-wwid cat \$dev/wwid
    [ -f \$dev/vpd_pg80 ] && emit \$1-serial page_text \$dev/vpd_pg80
    dmesg -c >/dev/null
}

# twins_disks: the scsi_debug disks of the twins phase, "H:C:T:L sdX" a
# line, in the order of their host, channel, target and lun.
twins_disks() {
    for d in /sys/block/sd*; do
        [ -f \$d/device/model ] || continue
        [ "\$(trim "\$(cat \$d/device/model)")" = $twins_product ] || continue
        echo "\$(basename \$(readlink -f \$d/device)) \$(basename \$d)"
    done | sort -t: -k1,1n -k2,2n -k3,3n -k4,4n
}

# states_at_least N: N state files in the twins run's state directory.
states_at_least() {
    [ "\$(ls $prefix/var/lib/skavreld 2>/dev/null | grep -c '^disk-[0-9a-f]*\$')" -ge "\$1" ]
}

twins_all_there() {
    [ "\$(twins_disks | wc -l)" -eq $twins_count ]
}

no_daemon_left() {
    [ -z "\$(find_proc 'skavreld: ')" ]
}

twins_phase() {
    load_mod scsi_debug inq_vendor=$vendor inq_product=$twins_product inq_rev=$twins_rev dev_size_mb=16 add_host=2 num_tgts=3
    wait_until 60 twins_all_there || return 1
    # /dev/sda, /dev/sdb, ... in that order; what the kernel read of each.
    twins_disks >/tmp/twins-disks
    set -- a b c d e f
    while read hctl k; do
        node=/dev/sd\$1
        shift
        node_for \$node b /sys/block/\$k
        echo "\$node \$k" >>/tmp/skv-nodes
        echo "\$node \$hctl \$(page_text /sys/block/\$k/device/vpd_pg80) \$(cat /sys/block/\$k/device/wwid)" >>/tmp/twins-sysfs
    done </tmp/twins-disks
    emit twins-sysfs cat /tmp/twins-sysfs
    # One store or several: a marker through the first node, read back
    # through every node with the page cache dropped.
    printf 'skv-twins-marker' | dd of=/dev/sda bs=512 seek=2048 conv=notrunc 2>/dev/null
    sync
    echo 3 >/proc/sys/vm/drop_caches
    for n in \$(cut -d' ' -f1 /tmp/twins-sysfs); do
        echo "\$n \$(dd if=\$n bs=512 skip=2048 count=1 2>/dev/null | head -c 16)"
    done >/tmp/twins-marker
    emit twins-marker cat /tmp/twins-marker

    run_phase twins

    # Normal mode: the verifiers it starts and the state files they keep.
    mkdir -p $prefix/bin /run
    printf '#!/bin/sh\nexit 0\n' >$prefix/bin/smartd
    chmod 755 $prefix/bin/smartd
    skavreld -f -p $prefix root </dev/null >/tmp/twins-daemon.out 2>&1 &
    daemon=\$!
    # The verifiers are forked together; "sleeping" once all are started.
    wait_until 150 has_proc "skavreld: sleeping" || echo "the daemon never slept" >>/tmp/twins-daemon.out
    sleep 5
    for p in \$(find_proc "skavreld: /dev/"); do
        tr '\0' '\n' </proc/\$p/cmdline | head -n 1 | sed -n 's|^skavreld: \(/dev/[a-z]*\) verifying.*|\1|p'
    done | sort >/tmp/twins-verifiers
    emit twins-verifiers cat /tmp/twins-verifiers
    # Each reads first at its turn, ten seconds after the one before, and
    # saves its state after that slice.
    wait_until 90 states_at_least \$(wc -l </tmp/twins-verifiers) || echo "not every verifier saved its state" >>/tmp/twins-daemon.out
    for f in $prefix/var/lib/skavreld/disk-*; do
        case \$f in *.tmp) continue ;; esac
        [ -f \$f ] && echo "\$(basename \$f) \$(sed -n 's/^device //p' \$f)"
    done >/tmp/twins-states
    emit twins-states cat /tmp/twins-states
    emit twins-daemon cat /tmp/twins-daemon.out
    kill \$daemon \$(find_proc "skavreld: /dev/") 2>/dev/null
    wait_until 20 no_daemon_left
    sleep 1
    rmmod scsi_debug
}

smart_disks_there() {
    find_dev /sys/block $smart_product 1 >/dev/null 2>&1 && find_dev /sys/block FILEIO 1 >/dev/null 2>&1
}

# smartd_says TEXT: the system log has TEXT from smartd since it was cleared.
smartd_says() {
    grep -q "smartd\\[[0-9]*\\]: \$1" /var/log/messages
}

smartd_log() {
    grep 'smartd\[[0-9]*\]: ' /var/log/messages
}

# SCSI disks by their SMART: scsi_debug (off, then on), QEMU (no page), LIO (on).
smart_phase() {
    load_mod scsi_debug inq_vendor=$vendor inq_product=$smart_product dev_size_mb=16
    load_mod configfs
    load_mod target_core_file
    load_mod tcm_loop
    mount -t configfs configfs /sys/kernel/config 2>/dev/null
    lio=/sys/kernel/config/target
    mkdir -p \$lio/core/fileio_0/skv || return 1
    echo "fd_dev_name=/tmp/lio.img,fd_dev_size=16777216" >\$lio/core/fileio_0/skv/control
    echo 1 >\$lio/core/fileio_0/skv/enable
    tpg=\$lio/loopback/naa.5001405000000001/tpgt_1
    mkdir -p \$tpg/lun/lun_0 || return 1
    echo naa.5001405000000002 >\$tpg/nexus
    ln -s \$lio/core/fileio_0/skv \$tpg/lun/lun_0/skv
    wait_until 30 smart_disks_there || return 1
    : >/tmp/skv-nodes
    disk_node /dev/sda $smart_product || return 1
    disk_node /dev/sdb ${product[qemu3t]} || return 1
    disk_node /dev/sdc FILEIO || return 1
    rm -rf $smart_prefix
    mkdir -p $smart_prefix/bin /run /var/log
    ln -sf /usr/sbin/smartd $smart_prefix/bin/smartd
    syslogd -n -O /var/log/messages &
    syslogd=\$!
    dmesg -c >/dev/null

    SKAVRELD_SCSI_SMART=1 skavreld -l -p $smart_prefix root >/tmp/smart-list 2>&1
    emit smart-list cat /tmp/smart-list
    # Without the setting: the lines of old.
    skavreld -l -p $smart_prefix root >/tmp/smart-list-off 2>&1
    emit smart-list-off cat /tmp/smart-list-off

    SKAVRELD_SCSI_SMART=1 skavreld -f -p $smart_prefix root </dev/null >/tmp/smart-daemon.out 2>&1 &
    daemon=\$!
    wait_until 90 smartd_says "Monitoring " || echo "smartd said nothing" >>/tmp/smart-daemon.out
    sleep 5
    emit smart-conf1 cat $smart_prefix/etc/smartd.conf
    /usr/sbin/smartd -d -q onecheck -c $smart_prefix/etc/smartd.conf >/tmp/onecheck1 2>&1
    echo "exit \$?" >>/tmp/onecheck1
    emit smart-onecheck1 cat /tmp/onecheck1
    emit smart-smartd1 smartd_log
    emit smart-running1 find_proc smartd
    : >/var/log/messages

    # SMART on in the scsi_debug unit, then the re-probe that hot-plug asks for.
    sg_wr_mode -p 0x1c -c 1c,0a,10,06,00,00,00,00,00,00,00,01 /dev/sda >/tmp/wr-mode 2>&1
    echo "exit \$?" >>/tmp/wr-mode
    emit smart-wr-mode cat /tmp/wr-mode
    kill -HUP \$daemon
    wait_until 120 smartd_says "Monitoring " || echo "smartd said nothing after the probe" >>/tmp/smart-daemon.out
    sleep 5
    emit smart-conf2 cat $smart_prefix/etc/smartd.conf
    /usr/sbin/smartd -d -q onecheck -c $smart_prefix/etc/smartd.conf >/tmp/onecheck2 2>&1
    echo "exit \$?" >>/tmp/onecheck2
    emit smart-onecheck2 cat /tmp/onecheck2
    emit smart-smartd2 smartd_log
    emit smart-running2 find_proc smartd
    emit smart-daemon cat /tmp/smart-daemon.out
    emit smart-kernel dmesg -c
    kill \$daemon \$(find_proc "skavreld: /dev/") \$(find_proc smartd) 2>/dev/null
    wait_until 20 no_daemon_left
    kill \$syslogd 2>/dev/null
    rm -f \$tpg/lun/lun_0/skv
    rmdir \$tpg/lun/lun_0 \$tpg \$lio/loopback/naa.5001405000000001 2>/dev/null
    rmdir \$lio/core/fileio_0/skv \$lio/core/fileio_0 2>/dev/null
    rm -f /dev/sda /dev/sdb /dev/sdc
    : >/tmp/skv-nodes
    rmmod scsi_debug
}

crowd_disks() {
    for d in /sys/block/sd*; do
        [ -f \$d/device/model ] || continue
        [ "\$(trim "\$(cat \$d/device/model)")" = $crowd_product ] && basename \$d
    done
}

crowd_all_there() {
    [ "\$(crowd_disks | wc -l)" -eq $crowd_count ]
}

# Many disks in normal mode, with the real smartd: when smartd starts, and
# the verifiers' memory once the first few have read.
crowd_phase() {
    load_mod scsi_debug inq_vendor=$vendor inq_product=$crowd_product dev_size_mb=8 virtual_gb=4 num_tgts=$crowd_count
    wait_until 600 crowd_all_there || return 1
    for k in \$(crowd_disks); do
        node_for /dev/\$k b /sys/block/\$k
    done
    rm -rf $prefix
    mkdir -p $prefix/bin /run
    # The real smartd, its start noted: these disks give it nothing to
    # watch, and it may end soon after.
    printf '#!/bin/sh\ncut -d" " -f1 /proc/uptime >/tmp/crowd-smartd\nexec /usr/sbin/smartd "\$@"\n' >$prefix/bin/smartd
    chmod 755 $prefix/bin/smartd
    t0=\$(uptime_s)
    skavreld -l -p $prefix root >/tmp/crowd-list 2>&1
    echo "list \$t0 \$(uptime_s) \$(grep -c 'would verify' /tmp/crowd-list)" >/tmp/crowd-list-time
    t0=\$(uptime_s)
    skavreld -f -p $prefix root </dev/null >/tmp/crowd-daemon.out 2>&1 &
    daemon=\$!
    wait_until 120 test -s /tmp/crowd-smartd || echo "no smartd" >>/tmp/crowd-daemon.out
    echo "daemon \$t0 smartd \$(cat /tmp/crowd-smartd)" >/tmp/crowd-times
    # The first three verifiers (turns 0, 10 and 20 s) have read a slice.
    wait_until 120 states_at_least 3 || echo "fewer than three verifiers read" >>/tmp/crowd-daemon.out
    for p in \$(find_proc "skavreld: /dev/"); do
        echo "\$(sed -n 's/^Pss: *\\([0-9]*\\) kB/\\1/p' /proc/\$p/smaps_rollup) \$(tr '\\0' '\\n' </proc/\$p/cmdline | head -n 1)"
    done >/tmp/crowd-pss
    ls $prefix/var/lib/skavreld | grep -c '^disk-[0-9a-f]*\$' >>/tmp/crowd-times
    emit crowd-times cat /tmp/crowd-times
    emit crowd-list cat /tmp/crowd-list-time
    emit crowd-pss cat /tmp/crowd-pss
    emit crowd-daemon cat /tmp/crowd-daemon.out
    kill \$daemon \$(find_proc "skavreld: /dev/") \$(find_proc smartd) 2>/dev/null
    wait_until 20 no_daemon_left
}

scenario_main() {
    load_mod sg
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod virtio_pci
    load_mod virtio_scsi
$guest_phases
    smart_phase
    twins_phase
    crowd_phase
}
EOF

vm_boot scsi "$work/guest-scsi.sh"
booted=$?
rm -f "$image"
[ $booted = 0 ] || finish
res=$work/scsi

# device_log KERNEL_LOG: what the unit received, one line per command
# ("cmd" and its CDB bytes), with the sense key of each CHECK CONDITION, each
# TASK SET FULL the unit ended a command with (the result's status byte
# 0x28), and the ioctls that reached the driver without a command ("ioctl"
# and its number).
device_log() {
    sed -nE \
        -e 's/.*scsi_debug: tag=[^,]*, cmd ([0-9a-f ]*[0-9a-f]) *$/cmd \1/p' \
        -e 's/.*scsi_debug: +\[sense_key,asc,ascq\]: \[(0x[0-9a-f]+),.*/sense key \1/p' \
        -e 's/.*schedule_resp: non-zero result=0x[0-9a-f]*28 *$/status TASK SET FULL/p' \
        -e 's/.*scsi_debug_ioctl: cmd=(0x[0-9a-f]+).*/ioctl \1/p' "$1"
}

header="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $prefix
"
majors="util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
"
footer="skavrel:#(main):would run $prefix/bin/smartd -c $prefix/etc/smartd.conf
"
# The daemon's commands to a unit: HDIO_DRIVE_CMD (IDENTIFY DEVICE, then
# IDENTIFY PACKET DEVICE), which the SCSI host refuses; two INQUIRY to open
# the pass-through and two to identify the unit.
opening="ioctl 0x31f
ioctl 0x31f
cmd 12 00 00 00 ff 00
cmd 12 00 00 00 ff 00
cmd 12 00 00 00 ff 00
cmd 12 00 00 00 ff 00
"
tur="cmd 00 00 00 00 00 00
"
start="cmd 1b 00 00 00 01 00
"
readcap="cmd 25 00 00 00 00 00 00 00 00 00
"
# READ CAPACITY(16): SERVICE ACTION IN(16), service action 0x10, 32 bytes.
readcap16="cmd 9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00
"
# The identity of a disk once sized: INQUIRY with EVPD for the supported
# pages, the unit serial number and the device identification, 255 bytes each.
vpd="cmd 12 01 00 00 ff 00
cmd 12 01 80 00 ff 00
cmd 12 01 83 00 ff 00
"
# Ports 0 to 11 of a possible 3ware controller behind the name: the
# controller's pass-through opcode, which a plain unit refuses (ILLEGAL
# REQUEST).
threeware=""
for port in 0 1 2 3 4 5 6 7 8 9 10 11; do
    threeware+="cmd 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
sense key 0x5
"
done

# disk_lines PHASE CAPACITY [VENDOR SERIAL]: inventory, configuration and
# "would verify" lines of a unit listed as a disk at /dev/sda.
disk_lines() {
    echo "thing:#(Thing_print):block=/dev/sda smart=/dev/sda: vend=${3-$vendor} model=${product[$1]} serial=${4-$debug_date} (fw=${rev[$1]}) $(size_text "$2") do_verify=1 do_smart=0"
    echo "# $prefix/etc/smartd.conf"
    echo "verify:#(do_verify):would verify /dev/sda at $(rate_text "$2") per minute"
}

for ph in $phases; do
    case $ph in
    ua)
        out="$header$majors$(disk_lines ua $((64 << 20)))"$'\n'
        dev="$opening${tur}sense key 0x6
$tur$readcap$vpd$threeware"
        ;;
    notready)
        # The power-on UNIT ATTENTION first, then NOT READY: the daemon
        # starts the unit and reads its capacity at once, whatever the
        # START STOP UNIT met (scsi_debug will not cut its wait short).
        out="${header}scsi:#(spinup):/dev/sda: spinning up disk
$majors$(disk_lines notready $((32 << 20)))"$'\n'
        dev="$opening${tur}sense key 0x6
${tur}sense key 0x2
${start}sense key 0x5
$readcap$vpd$threeware"
        ;;
    tape)
        out="${header}scsi:#(inquiry):/dev/sda: Tapes not (yet) supported
$majors# $prefix/etc/smartd.conf
"
        dev="$opening$threeware"
        ;;
    sector4k)
        # sd attached and took the power-on condition when it probed.
        size=$((256 << 20))
        out="$header$majors$(disk_lines sector4k $size)"$'\n'
        dev="$opening$tur$readcap$vpd$threeware"
        ;;
    huge)
        # 3 TiB of 512-byte blocks: READ CAPACITY(10) answers with its
        # largest address, 0xFFFFFFFF, and READ CAPACITY(16) tells the rest:
        # last address 6442450943.
        out="$header$majors$(disk_lines huge $((6442450944 * 512)))"$'\n'
        dev="$opening${tur}sense key 0x6
$tur$readcap$readcap16$vpd$threeware"
        ;;
    huge4k)
        # 20 TiB of 4096-byte blocks: last address 5368709119.
        size=$((5368709120 * 4096))
        out="$header$majors$(disk_lines huge4k $size)"$'\n'
        dev="$opening$tur$readcap$readcap16$vpd$threeware"
        ;;
    busy)
        # The first TEST UNIT READY meets the power-on UNIT ATTENTION, the
        # other four end with TASK SET FULL and no sense: five failed
        # attempts, and the unit is not listed.
        out="${header}scsi:#(spinup):/dev/sda: SCSI TEST_UNIT_READY command failed
$majors# $prefix/etc/smartd.conf
"
        full="${tur}status TASK SET FULL
"
        dev="$opening${tur}sense key 0x6
$full$full$full$full$threeware"
        ;;
    qemu3t)
        # QEMU logs no commands; the size shows that READ CAPACITY(16) was read.
        size=$qemu_size
        out="$header$majors$(disk_lines qemu3t $size "$(scsi_pad $qemu_vendor 8)" "")"$'\n'
        ;;
    esac
    # Unique ids: none for a unit that is not listed; for a QEMU disk without
    # serial or WWN (only a vendor-specific designator), empty; for a
    # scsi_debug disk, its unit serial number and its NAA id as the kernel read them.
    case $ph in
    tape | busy) ids="" ;;
    qemu3t) ids="id /dev/sda "$'\n' ;;
    *)
        wwid=$(cat "$res/$ph-wwid" 2>/dev/null)
        check_cond "$ph: the kernel's wwid ($wwid) is an NAA id" test "${wwid#naa.}" != "$wwid"
        ids="id /dev/sda serial=$(cat "$res/$ph-serial" 2>/dev/null) naa=${wwid#naa.}"$'\n'
        ;;
    esac
    check_text "$ph: unique id of the listed disk" "$ids" "$res/$ph-ids"
    check_value "$ph: exit status" 0 "$(cat "$res/$ph-status" 2>/dev/null)"
    check_text "$ph: standard error" "" "$res/$ph-stderr"
    check_text "$ph: standard output" "$out$footer" "$res/$ph-stdout"
    if [ -f "$res/$ph-size64" ]; then
        check_value "$ph: size from BLKGETSIZE64" "$size" "$(cat "$res/$ph-size64")"
    fi
    [ $ph = qemu3t ] && continue
    if [ -f "$res/$ph-kernel" ]; then
        device_log "$res/$ph-kernel" >"$work/$ph.device"
    fi
    check_text "$ph: commands received by the unit" "$dev" "$work/$ph.device"
done

# ---- smart: the lines by each disk's SMART, and the real smartd on them
# smart_pick NAME FILE PATTERN: the lines of FILE that match, as a file to judge.
smart_pick() {
    grep -E "$3" "$2" >"$work/smart.$1" 2>/dev/null
    echo "$work/smart.$1"
}
lio_line="/dev/sdc -d scsi -d removable -a -m root -M daily"
check_text "smart: lines listed with the setting (SMART on only in the LIO disk)" \
    "$lio_line"$'\n' "$(smart_pick list "$res/smart-list" '^/dev/')"
check_text "smart: why the others get none" \
    "thing:#(Thing_print):/dev/sda: not given to smartd: SATA disk behind SCSI; the adapter refused ATA PASS-THROUGH (status 0x02, sense key 0x5, ASC 0x20/0x00); as a SCSI disk: SMART is off (DEXCPT set in mode page 0x1C); \`smartctl -s on /dev/sda\` turns it on
thing:#(Thing_print):/dev/sdb: not given to smartd: no informational exceptions mode page (0x1C), so no SMART that smartd could watch (a RAID logical drive or an emulated disk); where the disk has SMART, \`smartctl -s on /dev/sdb\` turns it on"$'\n' \
    "$(smart_pick why "$res/smart-list" 'not given to smartd')"
check_cond "smart: the LIO disk is listed with do_smart=1" \
    grep -q 'Thing_print):block=/dev/sdc smart=/dev/sdc -d scsi: .* do_smart=1$' "$res/smart-list"
check_text "smart: no lines without the setting" "" "$(smart_pick list-off "$res/smart-list-off" '^/dev/')"
check_value "smart: disks with do_smart=1 without the setting" 0 "$(grep -c 'do_smart=1' "$res/smart-list-off")"
check_text "smart: the file the daemon wrote" "$lio_line"$'\n' "$(smart_pick conf1 "$res/smart-conf1" '^/dev/')"
check_cond "smart: smartd -q onecheck accepts the file" grep -qx 'exit 0' "$res/smart-onecheck1"
check_cond "smart: the daemon's smartd monitors the one disk with SMART on" \
    grep -q 'Monitoring 0 ATA/SATA, 1 SCSI/SAS and 0 NVMe devices' "$res/smart-smartd1"
check_cond "smart: smartd adds the LIO disk" grep -q '/dev/sdc.*SMART capable. Adding to "monitor" list' "$res/smart-smartd1"
check_cond "smart: smartd keeps running" test -s "$res/smart-running1"
check_cond "smart: sg_wr_mode turned SMART on in the scsi_debug disk" grep -qx 'exit 0' "$res/smart-wr-mode"
check_text "smart: after the re-probe, the scsi_debug disk has its line too" \
    "/dev/sda -d scsi -d removable -a -m root -M daily
$lio_line"$'\n' "$(smart_pick conf2 "$res/smart-conf2" '^/dev/')"
check_cond "smart: smartd -q onecheck accepts the new file" grep -qx 'exit 0' "$res/smart-onecheck2"
check_cond "smart: the restarted smartd monitors both disks with SMART on" \
    grep -q 'Monitoring 0 ATA/SATA, 2 SCSI/SAS and 0 NVMe devices' "$res/smart-smartd2"
check_cond "smart: the restarted smartd keeps running" test -s "$res/smart-running2"
for f in smart-onecheck1 smart-smartd1 smart-onecheck2 smart-smartd2 smart-daemon; do
    note "smart: $f:"
    sed 's/^/    /' "$res/$f" 2>/dev/null
done

# The kernel's warning of the old SCSI ioctl: in the phases whose unit logs
# its commands, each one comes right before a 3ware pass-through (opcode
# 0x80, sent to each port behind a SCSI name through SCSI_IOCTL_SEND_COMMAND
# by the 3ware probe); no command of the SCSI probe meets it, as SG_IO
# carries them.
for ph in $phases; do
    [ "$ph" = qemu3t ] && continue
    f=$res/$ph-kernel
    stray=$(awk '/deprecated SCSI ioctl/ { if (w) n++; w = 1; next }
                 /scsi_debug: tag=.*, cmd / { if (w && $0 !~ /cmd 80 /) n++; w = 0 }
                 END { print n + (w ? 1 : 0) }' "$f")
    check_value "$ph: deprecated-ioctl warnings other than the 3ware probe's" 0 "$stray"
done
note "deprecated-ioctl warnings in the whole boot (the 3ware probe's): $(cat "$res"/* | grep -c 'deprecated SCSI ioctl')"

# ---- twins: what the kernel showed, and what the daemon made of it
unhex() { printf "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
# listed A B C: "A", "A and B", "A, B and C", as the daemon's line names them.
listed() {
    local out="" i=0 a
    for a in "$@"; do
        i=$((i + 1))
        if [ $i = 1 ]; then out=$a
        elif [ $i = $# ]; then out+=" and $a"
        else out+=", $a"; fi
    done
    printf '%s' "$out"
}
twins_size=$((16 << 20))
declare -A unit_of first_of others_of
nodes=()
ids=""
while read -r node hctl serial wwid; do
    nodes+=("$node")
    unit_of[$node]="serial=$serial naa=${wwid#naa.}"
    ids+="id $node ${unit_of[$node]}"$'\n'
done <"$res/twins-sysfs"
check_value "twins: disks the kernel made" $twins_count ${#nodes[@]}
check_text "twins: unique id of each disk, as the kernel read it" "$ids" "$res/twins-ids"
# By the daemon's rule, equal ids (the NAA designator among them) are one
# unit: the first path is verified, the others are named.
verified=()
repeated=0
for node in "${nodes[@]}"; do
    key=${unit_of[$node]}
    if [ -z "${first_of[$key]-}" ]; then
        first_of[$key]=$node
        verified+=("$node")
    else
        others_of[$key]+="${others_of[$key]:+ }$node"
        repeated=$((repeated + 1))
    fi
done
check_cond "twins: the kernel repeats a unit's ids across the hosts ($repeated paths repeat one)" test $repeated -ge 1
# The paths taken as one unit read one store: the marker written through
# /dev/sda is read back through each of them.
for node in "${nodes[@]}"; do
    key=${unit_of[$node]}
    [ -n "${others_of[$key]-}" ] || continue
    check_value "twins: $node reads the marker" "$node skv-twins-marker" "$(awk -v n="$node" '$1 == n' "$res/twins-marker")"
done
out="$header$majors"
for node in "${nodes[@]}"; do
    v=0
    [ "${first_of[${unit_of[$node]}]}" = "$node" ] && v=1
    out+="thing:#(Thing_print):block=$node smart=$node: vend=$vendor model=$twins_product serial=$debug_date (fw=$twins_rev) $(size_text $twins_size) do_verify=$v do_smart=0"$'\n'
done
for node in "${verified[@]}"; do
    key=${unit_of[$node]}
    [ -n "${others_of[$key]-}" ] || continue
    # shellcheck disable=SC2086
    out+="twins:#(twins):verifying $node once for its logical unit, also reached as $(listed ${others_of[$key]}) (the same model, serial number, capacity and unit id): not verified there"$'\n'
done
out+="# $prefix/etc/smartd.conf"$'\n'
for node in "${verified[@]}"; do
    out+="verify:#(do_verify):would verify $node at $(rate_text $twins_size) per minute"$'\n'
done
check_value "twins: exit status" 0 "$(cat "$res/twins-status" 2>/dev/null)"
check_text "twins: standard error" "" "$res/twins-stderr"
check_text "twins: standard output" "$out$footer" "$res/twins-stdout"
want_verified="$(printf '%s\n' "${verified[@]}" | sort)"$'\n'
check_text "twins: one verifier per logical unit" "$want_verified" "$res/twins-verifiers"
# Each state file names the device of its verifier: one file per unit.
states=""
while read -r name hex; do
    states+="$(unhex "$hex")"$'\n'
done <"$res/twins-states"
check_value "twins: state files, one per logical unit" ${#verified[@]} "$(wc -l <"$res/twins-states")"
printf '%s' "$states" | sort >"$work/twins-state-devices"
check_text "twins: the state files' devices, each verified path once" "$want_verified" "$work/twins-state-devices"

# The crowd: smartd's start after the daemon's, and the verifiers' Pss.
read -r _ crowd_t0 _ crowd_t1 <<<"$(head -n 1 "$res/crowd-times" 2>/dev/null)"
crowd_after=$(awk -v a="${crowd_t0:-0}" -v b="${crowd_t1:-999}" 'BEGIN { printf "%.1f", b - a }')
note "crowd: smartd ran $crowd_after s after the daemon's start with $crowd_count disks"
check_cond "crowd: smartd ran within 5 s of the daemon's start ($crowd_after s, $crowd_count disks)" \
    awk -v t="$crowd_after" 'BEGIN { exit !(t <= 5) }'
read -r _ list_t0 list_t1 listed <"$res/crowd-list"
note "crowd: skavreld -l took $(awk -v a="${list_t0:-0}" -v b="${list_t1:-0}" 'BEGIN { printf "%.2f", b - a }') s for ${listed:-?} disks to verify"
check_value "crowd: skavreld -l would verify every disk" $crowd_count "${listed:-none}"
check_value "crowd: one verifier a disk" $crowd_count "$(grep -c ' verifying' "$res/crowd-pss" 2>/dev/null)"
note "crowd: verifiers' Pss in KiB, $(sed -n 2p "$res/crowd-times" 2>/dev/null) of them having read:"
sort -n "$res/crowd-pss" 2>/dev/null | awk '{ printf " %s", $1 } END { print "" }'
crowd_pss=$(sort -n "$res/crowd-pss" 2>/dev/null | tail -n 1 | cut -d' ' -f1)
check_cond "crowd: the most Pss of a verifier is at most 512 KiB (${crowd_pss:-?} KiB)" \
    test "${crowd_pss:-9999}" -le 512
cat "$res/crowd-daemon" 2>/dev/null

finish
