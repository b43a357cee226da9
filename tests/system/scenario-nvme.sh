#!/bin/bash
# List mode on a machine with 28 SCSI disks on one virtio-scsi controller,
# so that the last two are /dev/sdaa and /dev/sdab, and two NVMe
# controllers: one with a namespace of 512-byte blocks, one with a namespace
# of 4096-byte blocks and a second namespace. The whole standard output of
# `skavreld -l` is compared line by line with what the QEMU properties and
# sizes imply: every SCSI disk in name order, then the namespaces, with one
# smartd line per NVMe controller.
. "$(dirname "$0")/lib.sh"

email=ops@example.org
prefix=/opt/skv

qemu_args+=(-device virtio-scsi-pci,id=vs0)
i=0
for name in a b c d e f g h i j k l m n o p q r s t u v w x y z aa ab; do
    i=$((i + 1))
    scsi_disk /dev/sd$name vs0.0 512 SKV "MANY-DISK-$i" 1.00 MSER$i $((1073741824 + i * 1048576))
done

nvme_controller 0 NVME0001
nvme_namespace 0 1 512 2147483648
nvme_controller 1 NVME0002
nvme_namespace 1 1 4096 4294967296
nvme_namespace 1 2 512 536870912

cat >"$work/guest-nvme.sh" <<EOF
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
" "$work/nvme/nodes"

expected="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $prefix
util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
${exp_inventory}# $prefix/etc/smartd.conf
${exp_conf}${exp_verify}skavrel:#(main):would run $prefix/bin/smartd -c $prefix/etc/smartd.conf
"
check_text "standard output of skavreld -l" "$expected" "$work/nvme/stdout"

finish
