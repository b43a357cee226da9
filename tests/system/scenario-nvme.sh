#!/bin/bash
# List mode on a machine with 28 SCSI disks on one virtio-scsi controller,
# so that the last two are /dev/sdaa and /dev/sdab, and two NVMe
# controllers: one with a namespace of 512-byte blocks, one with a namespace
# of 4096-byte blocks and a second namespace. The whole standard output of
# `skavreld -l` is compared line by line with what the QEMU properties and
# sizes imply: every SCSI disk in name order, then the namespaces, with one
# smartd line per NVMe controller. A third controller has two namespaces of
# one size: the unique ids the scan gives them (shown by the guest tool
# thing_ids) must differ, and each must be the namespace id, NGUID and EUI64
# that the kernel shows for that namespace in sysfs; each SCSI disk's is the
# serial number QEMU gives it (VPD page 0x80; its page 0x83 has only a
# vendor-specific designator).
. "$(dirname "$0")/lib.sh"

guest_bin=${SKV_GUEST_BIN:-$vm_dir/../../guest-bin}
[ -x "$guest_bin/thing_ids" ] || { fail "no $guest_bin/thing_ids (build the skavreld_static target)"; finish; }
mkdir -p "$work/nvme.extra/sbin"
cp "$guest_bin/thing_ids" "$work/nvme.extra/sbin/thing_ids"

email=ops@example.org
prefix=/opt/skv

qemu_args+=(-device virtio-scsi-pci,id=vs0)
i=0
for name in a b c d e f g h i j k l m n o p q r s t u v w x y z aa ab; do
    i=$((i + 1))
    scsi_disk /dev/sd$name vs0.0 512 SKV "MANY-DISK-$i" 1.00 MSER$i $((1073741824 + i * 1048576))
    exp_ids+="id /dev/sd$name serial=MSER$i"$'\n'
done

nvme_controller 0 NVME0001
nvme_namespace 0 1 512 2147483648
nvme_controller 1 NVME0002
nvme_namespace 1 1 4096 4294967296
nvme_namespace 1 2 512 536870912
nvme_controller 2 NVME0003
nvme_namespace 2 1 512 1073741824
nvme_namespace 2 2 512 1073741824

cat >"$work/guest-nvme.sh" <<EOF
# What the kernel shows of each namespace node's ids, as the scan would write them.
sysfs_ids() {
    grep '^/dev/nvme[0-9]*n' /tmp/skv-nodes | while read node k; do
        id="nsid=\$(cat /sys/block/\$k/nsid)"
        [ -f /sys/block/\$k/nguid ] && id="\$id nguid=\$(tr -d '-' </sys/block/\$k/nguid)"
        [ -f /sys/block/\$k/eui ] && id="\$id eui64=\$(tr -d ' ' </sys/block/\$k/eui)"
        echo "id \$node \$id"
    done
}

scenario_main() {
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod virtio_pci
    load_mod virtio_scsi
    load_mod nvme
$guest_map
    emit nodes sh -c 'ls -l /dev/nvme* | awk "{ print \\\$1, \\\$NF }"'
    timeout 120 skavreld -l -p $prefix $email >/tmp/out 2>/tmp/err
    echo \$? >/tmp/status
    emit stdout cat /tmp/out
    emit stderr cat /tmp/err
    emit status cat /tmp/status
    thing_ids >/tmp/ids 2>&1
    emit ids grep '^id ' /tmp/ids
    emit sysfs-ids sysfs_ids
    emit sysfs-links sh -c 'for b in /sys/block/nvme*; do echo "\$b -> \$(readlink \$b/device)"; done'
}
EOF

vm_boot nvme "$work/guest-nvme.sh" || finish

check_value "exit status of skavreld -l" 0 "$(cat "$work/nvme/status")"
check_text "standard error of skavreld -l" "" "$work/nvme/stderr"
check_text "NVMe nodes the guest made (controllers character devices, namespaces block devices)" \
    "crw-rw---- /dev/nvme0
brw-rw---- /dev/nvme0n1
crw-rw---- /dev/nvme1
brw-rw---- /dev/nvme1n1
brw-rw---- /dev/nvme1n2
crw-rw---- /dev/nvme2
brw-rw---- /dev/nvme2n1
brw-rw---- /dev/nvme2n2
" "$work/nvme/nodes"

expected="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $prefix
util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
${exp_inventory}# $prefix/etc/smartd.conf
${exp_conf}${exp_verify}skavrel:#(main):would run $prefix/bin/smartd -c $prefix/etc/smartd.conf
"
check_text "standard output of skavreld -l" "$expected" "$work/nvme/stdout"

ns_ids=$(cat "$work/nvme/sysfs-ids" 2>/dev/null)
check_text "unique ids of the disks the scan finds" "$exp_ids${ns_ids:+$ns_ids$'\n'}" "$work/nvme/ids"
id1=$(grep '^id /dev/nvme2n1 ' "$work/nvme/ids")
id2=$(grep '^id /dev/nvme2n2 ' "$work/nvme/ids")
check_cond "two namespaces of one size on one controller have different ids (${id1#* * }; ${id2#* * })" \
    test -n "${id1#* * }" -a "${id1#* * }" != "${id2#* * }"

finish
