#!/bin/bash
# Builds what the system-test virtual machine boots: the host's Debian kernel,
# unpacked so that QEMU can start it through its PVH entry (no in-guest
# decompression), and an uncompressed initramfs holding busybox, the disk
# drivers, smartd with its libraries, the skavreld binary under test and the
# guest scripts.
#
# usage: build-initramfs.sh SKAVRELD_BINARY OUT_DIR
# Produces OUT_DIR/vmlinux and OUT_DIR/initramfs.cpio.
set -euo pipefail

binary=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "build-initramfs: $*" >&2; exit 1; }

[ -x "$binary" ] || die "no skavreld binary at $binary"
# The guest has no C library: the binary under test must be static.
if LC_ALL=C readelf -lW "$binary" 2>/dev/null | grep -q 'INTERP'; then
    die "$binary is dynamically linked; the guest needs a static one"
fi

# The newest kernel that has its modules installed.
kver=""
for k in $(ls /boot/vmlinuz-* 2>/dev/null | sed 's|^/boot/vmlinuz-||' | sort -V); do
    [ -d "/lib/modules/$k/kernel" ] && kver=$k
done
[ -n "$kver" ] || die "no kernel with modules in /boot (install linux-image-amd64)"

mkdir -p "$out"
out=$(cd "$out" && pwd)

# Kernel: the bzImage carries the ELF image as an xz stream; QEMU boots the
# ELF directly. Redone only when the kernel changes.
if [ ! -s "$out/vmlinux" ] || [ "$(cat "$out/vmlinux.version" 2>/dev/null)" != "$kver" ]; then
    off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "/boot/vmlinuz-$kver" | head -1 | cut -d: -f1)
    [ -n "$off" ] || die "no xz stream in /boot/vmlinuz-$kver"
    # xz complains about the bytes after the stream; the ELF is whole.
    tail -c +$((off + 1)) "/boot/vmlinuz-$kver" | xz -dc >"$out/vmlinux.tmp" 2>/dev/null || true
    [ "$(head -c 4 "$out/vmlinux.tmp" | od -An -c | tr -d ' ')" = '177ELF' ] \
        || die "could not unpack the kernel image"
    mv "$out/vmlinux.tmp" "$out/vmlinux"
    echo "$kver" >"$out/vmlinux.version"
fi

root="$out/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,kdev,tmp,run,root,var/log,var/lib/smartmontools,lib/skv/mod}

# busybox and its applets.
cp /bin/busybox "$root/bin/busybox"
for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done

# Kernel modules: each wanted driver with its dependencies in load order,
# written as one list per driver for the guest's loader. The PCLMUL
# CRC module is left out: QEMU's default CPU lacks the instructions and the
# generic one serves.
mods="scsi_mod sg sd_mod sr_mod st libata ata_piix ahci virtio_pci virtio_scsi
      sym53c8xx scsi_debug crct10dif_generic nvme configfs target_core_file tcm_loop"
for m in $mods; do
    : >"$root/lib/skv/mod/$m.deps"
    /sbin/modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }' |
        grep -v 'crct10dif-pclmul' | awk '!seen[$0]++' |
        while read -r ko; do
            base=$(basename "$ko")
            [ -f "$root/lib/skv/mod/$base" ] || cp "$ko" "$root/lib/skv/mod/$base"
            echo "$base" >>"$root/lib/skv/mod/$m.deps"
        done
done

# smartd and the libraries it links against; no drive database file is
# needed, smartd carries a built-in one. sg_wr_mode (sg3-utils) writes a
# scsi_debug unit's mode page.
mkdir -p "$root/usr/sbin"
for tool in smartd sg_wr_mode; do
    path=$(command -v $tool || echo /usr/sbin/$tool)
    [ -x "$path" ] || die "no $tool (install smartmontools and sg3-utils)"
    cp "$path" "$root/usr/sbin/$tool"
    ldd "$path" | awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\//) print $i }' |
        while read -r lib; do
            mkdir -p "$root$(dirname "$lib")"
            cp -L "$lib" "$root$lib"
        done
done
# The dynamic loader is found through /lib64 as on the host.
if [ -L /lib64 ] || [ -d /lib64 ]; then
    [ -e "$root/lib64/ld-linux-x86-64.so.2" ] || {
        mkdir -p "$root/lib64"
        cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
    }
fi

cp "$binary" "$root/sbin/skavreld"
cp "$here/guest/init" "$root/init"
cp "$here"/guest/*.sh "$root/lib/skv/"
chmod 755 "$root/init" "$root/sbin/skavreld"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) \
    >"$out/initramfs.cpio.tmp"
mv "$out/initramfs.cpio.tmp" "$out/initramfs.cpio"
echo "build-initramfs: kernel $kver, initramfs $(du -k "$out/initramfs.cpio" | cut -f1) KiB"
