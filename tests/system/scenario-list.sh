#!/bin/bash
# List mode on a machine with six disks on four kinds of controller: a PIIX
# IDE disk, an AHCI SATA disk, three virtio-scsi disks (512- and 4096-byte
# blocks, and one that names a 3ware unit) and a disk on an LSI 53C895A.
# The whole standard output of `skavreld -l` is compared line by line with
# what the QEMU properties and sizes imply.
. "$(dirname "$0")/lib.sh"

email=ops@example.org
prefix=/opt/skv

# The guest names the nodes. The PIIX disk gets an old IDE name, as the
# legacy IDE driver called a secondary master, so that the IDE names are
# walked first; /dev/sdz shows that the walk reaches the last letter.
# Blank runs and padding in the ATA texts show how IDENTIFY strings are
# cleaned; the LBA48 size of the SATA disk is beyond 28-bit addressing.
ata_disk /dev/hdc ide.1 "SKV PIIX  Disk   Model" PIIX-SN-0001 "P1.0" 10000007168
qemu_args+=(-device ahci,id=ahci0)
ata_disk /dev/sda ahci0.0 "SKV-AHCI-DISK-WITH-A-MODEL-NAME-OF-40-CH" "AHCI 0002 SERIAL" "FW-2.20" 214748364800
qemu_args+=(-device virtio-scsi-pci,id=vs0)
scsi_disk /dev/sdb vs0.0 512 SKV VS-512-DISK 3.30 VSER0003 1500000256
scsi_disk /dev/sdc vs0.0 4096 SKVENDOR VS-4096-DISK-PRO 44 VSER0004 3000000512
# A unit that calls itself a 3ware 9550 is listed, not verified.
scsi_disk /dev/sdd vs0.0 512 AMCC 9550SX-8LP-UNIT 3.08 VSER0006 2000000000
qemu_args+=(-device lsi53c895a,id=lsi0)
scsi_disk /dev/sdz lsi0.0 512 LSIVEND LSI-DISK 5.5a LSER0005 750000128

cat >"$work/guest-list.sh" <<EOF
scenario_main() {
    load_mod sg
    load_mod crct10dif_generic
    load_mod sd_mod
    load_mod ata_piix
    load_mod ahci
    load_mod virtio_pci
    load_mod virtio_scsi
    load_mod sym53c8xx settle=0
$guest_map
    emit major254 sh -c 'for n in 0 1 2 3; do mknod /tmp/c254 c 254 \$n; if (exec 4<>/tmp/c254) 2>/dev/null; then echo "minor \$n opens"; fi; rm -f /tmp/c254; done; grep "^ *254 " /proc/devices'
    # Nodes that open on another driver (the null device): /proc/devices
    # names no 3ware driver, so they must get no pass-through request, which
    # the null device would refuse with a logged failure for every port.
    mknod -m 0600 /dev/twe0 c 1 3
    mknod -m 0600 /dev/twa0 c 1 3
    timeout 120 skavreld -l -p $prefix $email >/tmp/out 2>/tmp/err
    echo \$? >/tmp/status
    emit stdout cat /tmp/out
    emit stderr cat /tmp/err
    emit status cat /tmp/status
    emit nodes sh -c 'for f in /dev/twe0 /dev/twe1 /dev/twe2 /dev/twe3 /dev/twa0 /dev/twa1 /dev/twa2 /dev/twa3; do stat -c "%n %F %t:%T %a" \$f; done'
    emit prefix sh -c 'find $prefix 2>&1'
}
EOF

vm_boot list "$work/guest-list.sh" || finish

# Major 254, which the daemon assumes for the 3ware nodes when no 3ware
# driver is loaded, must lead nowhere in the guest, or the probes of those
# nodes would log more than the lines below.
check_cond "major 254 opens no device in the guest" \
    test -z "$(grep opens "$work/list/major254")"

check_value "exit status of skavreld -l" 0 "$(cat "$work/list/status")"
check_text "standard error of skavreld -l" "" "$work/list/stderr"

expected="skavrel:#(main):skavreld skavrel Version 1.0.12 starts up with prefix $prefix
util:#(lookup_major):no sign of twe in /proc/devices guessing major of 254
util:#(lookup_major):no sign of twa in /proc/devices guessing major of 254
${exp_inventory}# $prefix/etc/smartd.conf
${exp_conf}${exp_verify}skavrel:#(main):would run $prefix/bin/smartd -c $prefix/etc/smartd.conf
"
check_text "standard output of skavreld -l" "$expected" "$work/list/stdout"

nodes=""
for family in twe twa; do
    for n in 0 1 2 3; do
        numbers=fe:$n
        [ $n = 0 ] && numbers=1:3  # made beforehand, left as they are
        nodes+="/dev/$family$n character special file $numbers 600"$'\n'
    done
done
check_text "3ware controller nodes created while probing" "$nodes" "$work/list/nodes"
check_text "list mode writes nothing under the prefix" \
    "find: $prefix: No such file or directory"$'\n' "$work/list/prefix"

finish
