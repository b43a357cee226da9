#!/bin/bash
# The package on a real Debian 12 system: a minimal root file system with
# systemd as PID 1, smartmontools, exim4 delivering locally, node_exporter
# and the package installed, booted under QEMU with Debian's kernel, a virtio
# root disk (not scanned by the daemon), an emulated AHCI disk and a
# scsi_debug disk with unreadable blocks for it to find, and an empty
# virtio-scsi controller and PCIe root port for disks that come and go. A
# test service in the guest runs debian/check.sh once skavreld.service is up
# and powers the machine off; it asks for hot-plugs on its results port and
# debian/hotplug.py carries them out through QEMU's monitor. It also purges
# the package and installs it again on the running system. The host judges
# what the guest reports (the groups beyond the base in debian/judge.py).
#
# Time on two shared cores without KVM: building the root file system 3.5 to
# 6 minutes the first time (cached after that), the boot with its checks 1 to
# 3 minutes, and some 11 more with every group (fleet about 2 of them,
# the power cuts 1.5 to 4, pace about 5); SKV_BOOT_TIMEOUT (default 1200 s)
# bounds the boot.
#
# usage: scenario-debian.sh DEB WORK_DIR CACHE_DIR
#   DEB        the package under test
#   WORK_DIR   receives the console log, the results and the image (removed on success)
#   CACHE_DIR  keeps the root file system tarball between runs
# SKV_DEBIAN_CHECKS names the groups of checks beyond the base ones, comma
# separated: mail, journal, metrics, hotplug, mends, fleet, powercut, scsismart, pace. The default below holds
# the groups whose features the tree has: add a group's name to it when its
# feature lands. "all" names every group.
set -uo pipefail

deb=$(realpath "${1:?package}")
work=${2:?work dir}
cache=${3:?cache dir}
here=$(cd "$(dirname "$0")" && pwd)
boot_timeout=${SKV_BOOT_TIMEOUT:-1200}
checks=${SKV_DEBIAN_CHECKS-all}
[ "$checks" = all ] && checks=mail,journal,metrics,hotplug,mends,fleet,powercut,scsismart,pace
email=root

checks_passed=0
checks_failed=0
pass() { echo "ok: $*"; checks_passed=$((checks_passed + 1)); }
fail() { echo "FAIL: $*"; checks_failed=$((checks_failed + 1)); }
note() { echo "skv-debian: $*"; }
die() { echo "skv-debian: $*" >&2; exit 1; }

[ -f "$deb" ] || die "no package at $deb (sh scripts/package.sh)"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- the root file system, with the package installed into a fresh copy
start=$SECONDS
tarball=$("$here/build-debian-root.sh" "$cache" | tail -1) || die "no root file system"
note "root file system ready in $((SECONDS - start))s"
root=$work/root
mkdir -p "$root"
tar -C "$root" --numeric-owner -xpf "$tarball" || die "cannot unpack $tarball"
cp "$deb" "$root/tmp/skavreld.deb"
# Not booted: the maintainer scripts enable the service but start nothing.
chroot "$root" dpkg -i /tmp/skavreld.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg -i failed"; }
mkdir -p "$root/usr/lib/skv-test"
mv "$root/tmp/skavreld.deb" "$root/usr/lib/skv-test/skavreld.deb"
cp "$here/debian/check.sh" "$here/debian/scsi-debug.sh" "$root/usr/lib/skv-test/"
cp "$here/debian/powercut.sh" "$here/debian/pace.sh" "$root/usr/lib/skv-test/"
# The fleet checks: the alert rules as shipped and the dashboard's queries.
cp "$here/debian/fleet.sh" "$here/../../data/skavreld.rules.yml" "$root/usr/lib/skv-test/"
python3 "$here/../../scripts/make-dashboard.py" --queries >"$root/usr/lib/skv-test/dashboard-queries" \
    || die "cannot list the dashboard's queries"
cp "$here/debian/skv-check.service" "$here/debian/skv-scsi-debug.service" "$root/etc/systemd/system/"
ln -sf ../skv-scsi-debug.service "$root/etc/systemd/system/multi-user.target.wants/skv-scsi-debug.service"
mkdir -p "$root/etc/systemd/system/smartmontools.service.d"
cp "$here/debian/00-skv-test-vm.conf" "$root/etc/systemd/system/smartmontools.service.d/"
ln -sf ../skv-check.service "$root/etc/systemd/system/multi-user.target.wants/skv-check.service"
# The guest's modules: the test's SCSI disk, and the drivers of the disks
# that come and go (udev loads them by alias), with what they need.
kver=""
for k in $(ls /boot/vmlinuz-* 2>/dev/null | sed 's|^/boot/vmlinuz-||' | sort -V); do
    [ -d "/lib/modules/$k/kernel" ] && kver=$k
done
[ -n "$kver" ] || die "no kernel with modules in /boot"
# loop and dm_flakey: the power cuts' state directory.
for m in scsi_debug virtio_scsi nvme sd_mod loop dm_flakey; do
    /sbin/modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | grep -v -e pclmul -e crc32c-intel | awk '!seen[$0]++' | while read -r ko; do
    mkdir -p "$root$(dirname "$ko")"
    cp "$ko" "$root$ko"
done
cp /lib/modules/"$kver"/modules.order /lib/modules/"$kver"/modules.builtin* "$root/lib/modules/$kver/"
/sbin/depmod -b "$root" "$kver" || die "depmod failed"
truncate -s 2G "$work/root.img"
mke2fs -q -t ext4 -d "$root" -F "$work/root.img" >/dev/null || die "mke2fs failed"
rm -rf "$root"

# ---- kernel and a small initramfs that mounts the root and starts systemd
# QEMU boots the ELF image inside the bzImage through its PVH entry.
off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "/boot/vmlinuz-$kver" | head -1 | cut -d: -f1)
tail -c +$((off + 1)) "/boot/vmlinuz-$kver" | xz -dc >"$work/vmlinux" 2>/dev/null || true
[ "$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] || die "could not unpack the kernel"
ird=$work/initramfs
mkdir -p "$ird"/{bin,mod,proc,sys,dev}
cp /bin/busybox "$ird/bin/busybox"
cp "$here/debian/init" "$ird/init"
# The PCLMUL CRC modules need instructions that QEMU's default CPU lacks.
for m in virtio_pci virtio_blk ext4 ahci sd_mod; do
    /sbin/modprobe -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | grep -v -e pclmul -e crc32c-intel | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$ird/mod/"
    basename "$ko" >>"$ird/mod/order"
done
(cd "$ird" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
rm -rf "$ird"

# ---- boot
note "booting (timeout ${boot_timeout}s)"
start=$SECONDS
rc=0
# hp0 and nv1 are the disks that debian/hotplug.py attaches and detaches.
: >"$work/results"
timeout -k 10 "$boot_timeout" qemu-system-x86_64 \
    -machine q35,accel=tcg -cpu qemu64 -m 1024 -smp 1 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$work/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 rw systemd.show_status=0 loglevel=4 skv.checks=$checks" \
    -chardev "file,id=con,path=$work/console.log" -serial chardev:con \
    -chardev "file,id=res,path=$work/results" -serial chardev:res \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" \
    -drive "file=$work/root.img,format=raw,if=virtio,cache=unsafe" \
    -blockdev "driver=null-co,node-name=d1,size=8589934592,read-zeroes=on" \
    -device "ide-hd,bus=ide.0,drive=d1,model=SKV TEST DISK,serial=SKV0001,ver=1.0" \
    -device virtio-scsi-pci,id=scsi0 \
    -device pcie-root-port,id=rp1,slot=1,chassis=1 \
    -blockdev "driver=null-co,node-name=hp0,size=67108864,read-zeroes=on" \
    -blockdev "driver=null-co,node-name=nv1,size=67108864,read-zeroes=on" \
    </dev/null >"$work/qemu.log" 2>&1 &
qemu=$!
python3 "$here/debian/hotplug.py" "$work/qmp.sock" "$work/results" "$work/qmp.log" "$boot_timeout" &
helper=$!
wait "$qemu" || rc=$?
boot_time=$((SECONDS - start))
# The helper ends with the guest's power-off; give it a moment, no more.
for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$helper" 2>/dev/null || break
    sleep 0.5
done
kill "$helper" 2>/dev/null
wait "$helper" 2>/dev/null
note "boot, checks and power-off took ${boot_time}s, qemu status $rc"

res=$work/res
mkdir -p "$res"
tr -d '\r' <"$work/results" | awk -v dir="$res" '
    /^@@@ begin / { file = dir "/" $3; printf "" > file; next }
    /^@@@ end / { close(file); file = ""; next }
    file != "" { print >> file; next }
    /=/ { print >> (dir "/values") }'
if [ "$rc" != 0 ] || ! grep -q '^@@@ poweroff' "$work/results"; then
    fail "the machine did not finish its checks (qemu status $rc)"
    echo "---- console (last 60 lines)"; tr -d '\r' <"$work/console.log" | tail -60
    echo "---- results (last 40 lines)"; tr -d '\r' <"$work/results" | tail -40
    echo "---- QMP"; cat "$work/qmp.log" 2>/dev/null
    echo "$checks_passed passed, $checks_failed failed"
    exit 1
fi

value() { sed -n "s/^$1=//p" "$res/values" | tail -1; }
check_value() {
    if [ "$2" = "$3" ]; then pass "$1: $3"; else fail "$1: expected '$2', got '$3'"; fi
}
check_file() {  # check_file WHAT EXPECTED FILE
    if [ "$2" = "$(cat "$3" 2>/dev/null)" ]; then pass "$1"; else
        fail "$1: expected"; echo "$2"; echo "---- got"; cat "$3" 2>/dev/null
    fi
}
check_grep() {  # check_grep WHAT PATTERN FILE
    if grep -qE -- "$2" "$3" 2>/dev/null; then pass "$1"; else
        fail "$1: no line matches '$2' in"; cat "$3" 2>/dev/null
    fi
}

check_value "skavreld.service" active "$(value active)"
check_value "Debian's smartmontools.service" inactive "$(value debian_smartd_active)"
check_value "the service may create device nodes" "character special file fe:0 600" "$(value twe0)"
check_file "/etc/skavreld/smartd.conf" "# /usr/lib/skavreld/etc/smartd.conf
/dev/sda -d ata -a -m $email -M daily" "$res/conf"
check_file "one smartd, on that file, in the service" \
    "smartd -c /usr/lib/skavreld/etc/smartd.conf | unit=skavreld.service" "$res/smartd"
check_file "one verifier per disk, titled, idle I/O class, in the service" \
    "skavreld: /dev/sda verifying | idle | unit=skavreld.service
skavreld: /dev/sdb verifying | idle | unit=skavreld.service" "$res/verifiers"
check_grep "journal: the start-up line" \
    '^skavrel:[0-9]+\(main\):skavreld skavrel Version 1\.0\.12 starts up with prefix /usr/lib/skavreld$' "$res/journal"
check_grep "journal: the inventory line" \
    '^thing:[0-9]+\(Thing_print\):block=/dev/sda smart=/dev/sda -d ata: .*model=SKV TEST DISK serial=SKV0001' "$res/journal"
check_grep "journal: the verifier's line" '^verify:[0-9]+\(do_verify\):starting verify of /dev/sda' "$res/journal"
# The unit's records: the daemon's and the verifiers' as skavreld, smartd's own.
check_grep "journal: the daemon's records are skavreld, facility daemon" '^skavreld facility=3$' "$res/journal_fields"
if grep -vqxE 'skavreld facility=3|smartd facility=3' "$res/journal_fields"; then
    fail "journal: records of the unit under another identifier or facility:"; cat "$res/journal_fields"
else
    pass "journal: no record of the unit under another identifier or facility"
fi
check_value "systemd-analyze verify status" 0 "$(value verify_status)"
check_file "systemd-analyze verify prints nothing" "" "$res/verify"
check_value "a second manual start: exit status" 1 "$(value second_status)"
check_file "a second manual start: standard error" \
    "skavreld: another skavreld is running (its daemon or verifiers hold /run/skavreld.lock); not starting" \
    "$res/second_err"
check_value "a second manual start: in the journal" 1 "$(value refusal_in_journal)"
check_value "a second manual start: still one smartd" 1 "$(value smartd_count_after_second)"
check_value "systemctl stop" inactive "$(value stopped)"
check_value "smartd after the stop" 0 "$(value smartd_after_stop)"
check_value "verifiers after the stop" 0 "$(value verifiers_after_stop)"
check_value "a start after the stop" active "$(value restart)"
check_value "apt-get purge: status" 0 "$(value purge_status)"
check_file "apt-get purge: nothing of the package or the daemon left" "" "$res/leftovers"
check_value "apt-get purge: the administrator's file stays" "kept by the administrator" "$(value admin_file)"
check_value "after the purge, Debian's smartmontools.service starts" active "$(value debian_smartd_after_purge)"
check_value "apt-get install on the running system: status" 0 "$(value install_status)"
check_value "apt-get install: skavreld.service" active "$(value installed_active)"
check_value "apt-get install: Debian's smartmontools.service stopped" inactive "$(value debian_smartd_after_install)"
check_file "apt-get install: one smartd, the service's" \
    "smartd -c /usr/lib/skavreld/etc/smartd.conf | unit=skavreld.service" "$res/smartd_after_install"

# The groups beyond the base ones.
python3 "$here/debian/judge.py" "$res" "$work/qmp.log" "$checks" >"$work/judged" 2>&1 \
    || echo "FAIL: judge.py ended with status $?" >>"$work/judged"
case ",$checks," in *,pace,*)
    python3 "$here/debian/judge-pace.py" "$res" >>"$work/judged" 2>&1 \
        || echo "FAIL: judge-pace.py ended with status $?" >>"$work/judged" ;;
esac
cat "$work/judged"
checks_passed=$((checks_passed + $(grep -c '^ok:' "$work/judged")))
checks_failed=$((checks_failed + $(grep -c '^FAIL:' "$work/judged")))

echo "skv-debian: boot ${boot_time}s"
echo "$checks_passed passed, $checks_failed failed"
if [ "$checks_failed" = 0 ]; then
    rm -f "$work/root.img" "$work/vmlinux" "$work/initramfs.cpio"
    exit 0
fi
exit 1
