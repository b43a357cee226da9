# Host-side helpers for the system-test scenarios (bash).
#
# A scenario script sources this file, describes its disks (each helper adds
# the QEMU options, the guest's node for the disk and the lines the daemon must
# print for it, all from the same values), writes the guest part, boots the
# machine with vm_boot and compares what came back with check_* helpers.
#
# usage of a scenario: scenario-NAME.sh VM_DIR WORK_DIR
#   VM_DIR   holds vmlinux and initramfs.cpio (build-initramfs.sh)
#   WORK_DIR receives the console log, the results and the expected files

# No -e: every check reports itself and finish() decides the status.
set -uo pipefail

sys_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm_dir=$(cd "${1:?vm dir}" && pwd)
work=${2:?work dir}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Seconds a boot may take before the host ends it.
boot_timeout=${SKV_BOOT_TIMEOUT:-300}

checks_passed=0
checks_failed=0
qemu_args=()
disk_count=0

note() { echo "skv-system: $*"; }

fail() {
    echo "FAIL: $*"
    checks_failed=$((checks_failed + 1))
}

pass() {
    echo "ok: $*"
    checks_passed=$((checks_passed + 1))
}

# ---- values as the daemon shows them -------------------------------------

# size_text BYTES: the daemon's human-readable size (powers of 1024, one
# decimal, the unit chosen from the exact count).
size_text() {
    awk -v n="$1" 'BEGIN {
        if (n < 1024) printf "%d bytes", n
        else if (n < 1048576) printf "%.1f Kb", n / 1024
        else if (n < 1073741824) printf "%.1f Mb", n / 1048576
        else if (n >= 1099511627776) printf "%.1f Tb", n / 1099511627776
        else printf "%.1f Gb", n / 1073741824
    }'
}

# rate_text BYTES: the size text of a verifier's bytes per minute.
rate_text() {
    size_text $(($1 / 10080))
}

# ata_text TEXT WIDTH: an IDENTIFY string as the daemon cleans it: the field
# holds TEXT blank-padded to WIDTH characters; leading and trailing blanks go,
# runs of blanks become one.
ata_text() {
    printf '%s' "${1:0:$2}" | sed 's/^ *//; s/ *$//; s/  */ /g'
}

# nvme_text TEXT WIDTH: an NVMe IDENTIFY text as the daemon cleans it: cut to
# WIDTH, trailing blanks removed.
nvme_text() {
    printf '%s' "${1:0:$2}" | sed 's/ *$//'
}

# scsi_pad TEXT WIDTH: an INQUIRY field that the device pads with blanks
# (QEMU's vendor and product): cut to WIDTH, blanks kept.
scsi_pad() {
    printf "%-$2s" "${1:0:$2}"
}

# ---- disks ---------------------------------------------------------------

# Every disk is QEMU's null block driver: any size, no file behind it, reads
# give zeros.
blockdev() {
    disk_count=$((disk_count + 1))
    drive=d$disk_count
    qemu_args+=(-blockdev "driver=null-co,node-name=$drive,size=$1,read-zeroes=on")
}

guest_map=""      # lines of the guest script that create the disk nodes
exp_inventory=""  # Thing_print lines
exp_conf=""       # smartd.conf lines after the first
exp_verify=""     # "would verify" lines

# ata_disk NODE BUS MODEL SERIAL FIRMWARE SIZE: an IDE/SATA disk on QEMU bus
# BUS (ide.0, ahci0.0, ...). libata shows its model, cut to 16 characters, as
# the SCSI model text in sysfs; the guest finds the disk by that.
ata_disk() {
    local node=$1 bus=$2 model=$3 serial=$4 fw=$5 size=$6
    blockdev "$size"
    qemu_args+=(-device "ide-hd,bus=$bus,drive=$drive,model=$model,serial=$serial,ver=$fw")
    guest_map+="disk_node $node '${model:0:16}' || return 1"$'\n'
    exp_inventory+="thing:#(Thing_print):block=$node smart=$node -d ata: vend=(none)"
    exp_inventory+=" model=$(ata_text "$model" 40) serial=$(ata_text "$serial" 20)"
    exp_inventory+=" (fw=$(ata_text "$fw" 8)) $(size_text "$size") do_verify=1 do_smart=1"$'\n'
    exp_conf+="$node -d ata -a -m $email -M daily"$'\n'
    exp_verify+="verify:#(do_verify):would verify $node at $(rate_text "$size") per minute"$'\n'
}

# scsi_disk NODE BUS BLOCK VENDOR PRODUCT VERSION SERIAL SIZE: a QEMU SCSI
# disk with BLOCK-byte logical blocks. QEMU blank-pads vendor and product;
# the version goes into its 4 bytes as given, zero bytes after it, and the
# text ends there. QEMU's standard INQUIRY data ends at byte 35 (zeros
# follow), so the serial number it keeps for VPD page 0x80 does not reach
# bytes 36-55, and the serial the daemon prints is empty. A product that
# names a 3ware 9500/9550/9650 unit is listed but not verified.
scsi_disk() {
    local node=$1 bus=$2 block=$3 vendor=$4 product=$5 ver=$6 serial=$7 size=$8
    local verifies=1
    case "$product" in 9500* | 9550* | 9650*) verifies=0 ;; esac
    blockdev "$size"
    qemu_args+=(-device "scsi-hd,bus=$bus,drive=$drive,vendor=$vendor,product=$product,ver=$ver,serial=$serial,logical_block_size=$block,physical_block_size=$block")
    guest_map+="disk_node $node '$product' || return 1"$'\n'
    exp_inventory+="thing:#(Thing_print):block=$node smart=$node: vend=$(scsi_pad "$vendor" 8)"
    exp_inventory+=" model=$(scsi_pad "$product" 16) serial= (fw=${ver:0:4})"
    exp_inventory+=" $(size_text "$size") do_verify=$verifies do_smart=0"$'\n'
    if [ $verifies = 1 ]; then
        exp_verify+="verify:#(do_verify):would verify $node at $(rate_text "$size") per minute"$'\n'
    fi
}

# nvme_controller N SERIAL: QEMU NVMe controller with id nvmeN, which the
# guest gives the node /dev/nvmeN, found by its serial number in sysfs. Its
# namespaces follow with nvme_namespace. QEMU names every controller
# "QEMU NVMe Ctrl" and gives it its own version as firmware revision.
nvme_model="QEMU NVMe Ctrl"
nvme_firmware=$(qemu-system-x86_64 --version | awk 'NR == 1 { print substr($4, 1, 8) }')
nvme_first_ns=()
nvme_serial=()
nvme_controller() {
    local n=$1 serial=$2
    nvme_serial[$n]=$serial
    qemu_args+=(-device "nvme,id=nvme$n,serial=$serial")
    guest_map+="nvme_ctrl_node /dev/nvme$n '$serial' || return 1"$'\n'
    nvme_first_ns[$n]=1
}

# nvme_namespace N NSID BLOCK SIZE: namespace NSID of controller nvmeN with
# BLOCK-byte logical blocks, as the guest's /dev/nvmeNnNSID. smartd gets one
# line per controller, made from the first namespace listed.
nvme_namespace() {
    local n=$1 nsid=$2 block=$3 size=$4
    local serial=${nvme_serial[$n]} smart=${nvme_first_ns[$n]}
    blockdev "$size"
    qemu_args+=(-device "nvme-ns,bus=nvme$n,drive=$drive,nsid=$nsid,logical_block_size=$block,physical_block_size=$block")
    guest_map+="nvme_ns_node /dev/nvme${n}n$nsid '$serial' $nsid || return 1"$'\n'
    exp_inventory+="thing:#(Thing_print):block=/dev/nvme${n}n$nsid smart=/dev/nvme$n -d nvme: vend=(none)"
    exp_inventory+=" model=$nvme_model serial=$(nvme_text "$serial" 20) (fw=$(nvme_text "$nvme_firmware" 8))"
    exp_inventory+=" $(size_text "$size") do_verify=1 do_smart=$smart"$'\n'
    if [ "$smart" = 1 ]; then
        exp_conf+="/dev/nvme$n -d nvme -a -m $email -M daily"$'\n'
    fi
    exp_verify+="verify:#(do_verify):would verify /dev/nvme${n}n$nsid at $(rate_text "$size") per minute"$'\n'
    nvme_first_ns[$n]=0
}

# ---- booting ---------------------------------------------------------------

# vm_boot NAME GUEST_SCRIPT: boots the machine with qemu_args; the guest runs
# GUEST_SCRIPT (it defines scenario_main). Its result sections land in
# $work/NAME/<section>; the console in $work/NAME.console.
vm_boot() {
    local name=$1 script=$2
    local dir=$work/$name
    mkdir -p "$dir" "$work/$name.extra/lib/skv"
    cp "$script" "$work/$name.extra/lib/skv/$name.sh"
    # The scenario's own script rides in a second archive appended to the
    # common one; the kernel unpacks both.
    (cd "$work/$name.extra" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/$name.extra.cpio"
    cat "$vm_dir/initramfs.cpio" "$work/$name.extra.cpio" >"$work/$name.initramfs"

    note "booting '$name' (timeout ${boot_timeout}s)"
    local start=$SECONDS rc=0
    timeout -k 10 "$boot_timeout" qemu-system-x86_64 \
        -machine pc,accel=tcg -cpu qemu64 -m 512 -smp 1 \
        -nodefaults -no-user-config -display none -no-reboot \
        -kernel "$vm_dir/vmlinux" -initrd "$work/$name.initramfs" \
        -append "console=ttyS0 loglevel=4 panic=-1 skv.scenario=$name" \
        -chardev "file,id=con,path=$work/$name.console" -serial chardev:con \
        -chardev "file,id=res,path=$work/$name.results" -serial chardev:res \
        "${qemu_args[@]}" </dev/null >"$work/$name.qemu.log" 2>&1 || rc=$?
    rm -f "$work/$name.initramfs"
    note "'$name' ran $((SECONDS - start))s, qemu status $rc"

    tr -d '\r' <"$work/$name.results" | awk -v dir="$dir" '
        /^@@@ begin / { file = dir "/" $3; printf "" > file; next }
        /^@@@ end / { close(file); file = ""; next }
        file != "" { print >> file }'
    if [ "$rc" != 0 ] || ! grep -q '^@@@ poweroff' "$work/$name.results"; then
        fail "'$name': the machine did not power off by itself (status $rc)"
        echo "---- qemu"; cat "$work/$name.qemu.log"
        echo "---- console (last 40 lines)"; tr -d '\r' <"$work/$name.console" | tail -40
        return 1
    fi
    return 0
}

# ---- checks ----------------------------------------------------------------

# normalise: log headers with their source line number replaced by '#', so
# that expected lines need not know line numbers (digits required).
normalise() {
    sed -E 's/^([a-z_]+):[0-9]+\(/\1:#(/'
}

# check_text WHAT EXPECTED_TEXT ACTUAL_FILE: exact comparison, after
# normalise on the actual lines.
check_text() {
    local what=$1 expected=$2 actual=$3
    local tag
    tag=$(echo "$what" | tr -c 'A-Za-z0-9\n' '_')
    printf '%s' "$expected" >"$work/expected.$tag"
    if [ ! -f "$actual" ]; then
        fail "$what: no result (missing $actual)"
        return
    fi
    normalise <"$actual" >"$work/actual.$tag"
    if diff -u "$work/expected.$tag" "$work/actual.$tag" >"$work/diff.$tag"; then
        pass "$what"
    else
        fail "$what differs (- expected, + actual):"
        cat "$work/diff.$tag"
    fi
}

# check_value WHAT EXPECTED ACTUAL
check_value() {
    if [ "$2" = "$3" ]; then
        pass "$1: $3"
    else
        fail "$1: expected '$2', got '$3'"
    fi
}

# check_cond WHAT COMMAND...: passes when COMMAND succeeds.
check_cond() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

finish() {
    echo "skv-system: $checks_passed passed, $checks_failed failed (work files in $work)"
    if [ "$checks_passed" = 0 ] && [ "$checks_failed" = 0 ]; then
        fail "no check ran"
    fi
    if [ "$checks_failed" != 0 ]; then
        for f in "$work"/*.console; do
            [ -f "$f" ] || continue
            echo "---- guest console without kernel lines: $f"
            tr -d '\r' <"$f" | grep -v '^\[' || true
        done
        for f in "$work"/*/dmesg; do
            [ -f "$f" ] || continue
            echo "---- guest kernel log (last 60 lines): $f"
            tail -n 60 "$f"
        done
        exit 1
    fi
    exit 0
}
