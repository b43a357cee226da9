#!/bin/sh
# Installs the Debian packages the system tests need, when any is missing:
# the emulator, a stock kernel, busybox, smartd, cpio and kmod, the xz and
# binutils tools that unpack the kernel and read the modules, and sg3-utils.
# Runs apt-get update once, only when something has to be installed.
set -eu

missing=""
have() { command -v "$1" >/dev/null 2>&1; }
have qemu-system-x86_64 || missing="$missing qemu-system-x86"
ls /boot/vmlinuz-* >/dev/null 2>&1 && ls -d /lib/modules/*/kernel >/dev/null 2>&1 \
    || missing="$missing linux-image-amd64"
[ -x /bin/busybox ] && /bin/busybox --list 2>/dev/null | grep -qx syslogd \
    && ldd /bin/busybox 2>&1 | grep -q 'not a dynamic' || missing="$missing busybox-static"
have smartd || [ -x /usr/sbin/smartd ] || missing="$missing smartmontools"
have cpio || missing="$missing cpio"
have modprobe || [ -x /sbin/modprobe ] || missing="$missing kmod"
have xz || missing="$missing xz-utils"
have readelf && have strings || missing="$missing binutils"
# sg_wr_mode turns SMART on in a scsi_debug unit's mode page (scsi scenario).
have sg_wr_mode || missing="$missing sg3-utils"

if [ -z "$missing" ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-deps: need root to install:$missing" >&2
    exit 1
fi
echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# The host never boots this kernel: skip building an initramfs for it.
export INITRD=No
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
