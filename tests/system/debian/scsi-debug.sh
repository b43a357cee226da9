#!/bin/sh
# Gives the guest, before skavreld.service probes its disks, a 16 MiB SCSI
# disk whose blocks 2 to 9 cannot be read (a medium error). At a week's rate
# the verifier reads 1664 bytes a minute of it (blocks 0-3, 3-6, 6-9, 9-12):
# it meets them in its first slice, the next two slices are wholly
# unreadable, and the fourth reads again. (The kernel's partition scan reads
# the first 4 KiB and fails: the disk has no partition table to show.)
# Writes the disk's name to /run/skv-scsi-debug.
modprobe scsi_debug dev_size_mb=16 opts=2 medium_error_start=2 medium_error_count=8 \
    inq_vendor=SKV inq_product=BADBLOCKS inq_rev=1.0 || exit 1
i=0
while [ $i -lt 150 ]; do
    for b in /sys/bus/pseudo/drivers/scsi_debug/adapter*/host*/target*/*/block/*; do
        [ -e "$b" ] && [ -b "/dev/${b##*/}" ] || continue
        udevadm settle -t 10
        echo "${b##*/}" >/run/skv-scsi-debug
        exit 0
    done
    sleep 0.2
    i=$((i + 1))
done
echo "skv-scsi-debug: no disk from scsi_debug after 30s" >&2
exit 1
