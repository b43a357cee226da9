#!/bin/bash
# Builds the Debian 12 root file system that the Debian scenario boots:
# systemd as PID 1, udev and smartmontools; exim4 delivering locally and the
# `mail` command, so that warnings reach root's mailbox; Prometheus'
# node_exporter and curl to read it; kmod for the test's own disk driver;
# Prometheus and Alertmanager (masked: the fleet checks start them with the
# test's own configuration); dmsetup and e2fsprogs for the state directory
# on a flakey device (the power cuts). The tarball is cached in OUT_DIR
# under a name keyed by the package list and this script, so later runs
# only unpack it; the package under test is installed into a fresh copy by
# the scenario.
#
# usage: build-debian-root.sh OUT_DIR
# Prints the path of the tarball on its last line.
set -euo pipefail

out=$1
here=$(cd "$(dirname "$0")" && pwd)
suite=bookworm
packages=systemd-sysv,udev,smartmontools,procps,dbus,kmod,exim4-daemon-light,bsd-mailx,prometheus-node-exporter,curl,prometheus,prometheus-alertmanager,dmsetup,e2fsprogs
die() { echo "build-debian-root: $*" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
key=$( (echo "$suite $packages"; cat "$here/build-debian-root.sh") | sha256sum | cut -c1-16)
tarball=$out/debian-root-$key.tar
if [ -s "$tarball" ]; then
    echo "build-debian-root: cached $tarball"
    echo "$tarball"
    exit 0
fi

# The host's own archive list, so that the same mirror serves both.
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
[ -f "$sources" ] || die "no apt sources on the host"

rm -f "$out"/debian-root-*.tar "$out"/debian-root-*.tar.tmp
start=$SECONDS
# Services that only slow a short boot down or wait for a network are left
# disabled; the image never needs them.
mmdebstrap --variant=apt --format=tar --include="$packages" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --customize-hook='chroot "$1" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer getty@tty1.service serial-getty@ttyS0.service systemd-timesyncd.service >/dev/null 2>&1 || true' \
    --customize-hook='echo skv-debian >"$1/etc/hostname"; printf "/dev/vda / ext4 rw 0 0\n" >"$1/etc/fstab"' \
    --customize-hook='chroot "$1" systemctl mask exim4-base.timer >/dev/null 2>&1 || true' \
    --customize-hook='chroot "$1" systemctl mask prometheus.service prometheus-alertmanager.service >/dev/null 2>&1 || true' \
    --customize-hook='echo skv-debian >"$1/etc/mailname"; sed -i -e "s/^dc_eximconfig_configtype=.*/dc_eximconfig_configtype=\x27local\x27/" -e "s/^dc_other_hostnames=.*/dc_other_hostnames=\x27skv-debian\x27/" "$1/etc/exim4/update-exim4.conf.conf" && chroot "$1" update-exim4.conf' \
    --customize-hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_Packages' \
    "$suite" "$tarball.tmp" "$sources" >"$out/mmdebstrap.log" 2>&1 \
    || { tail -30 "$out/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
mv "$tarball.tmp" "$tarball"
echo "build-debian-root: built in $((SECONDS - start))s: $tarball"
echo "$tarball"
