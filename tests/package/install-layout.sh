#!/bin/sh
# `cmake --install` into a temporary DESTDIR: the daemon, its manual page,
# its unit and the private prefix whose entries point to smartd, the
# configuration directory and the state directory.
# usage: install-layout.sh BUILD_DIR SBINDIR PREFIX SMARTD CONFDIR STATEDIR UNITDIR MANDIR UDEVDIR TEXTFILEDIR DOCDIR
set -u
build=$1 sbindir=$2 prefix=$3 smartd=$4 confdir=$5 statedir=$6 unitdir=$7 mandir=$8 udevdir=$9 textfiledir=${10} docdir=${11}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dest=$tmp/root
failed=0
check() {  # check WHAT TEST...
    what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
DESTDIR=$dest cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
check "daemon in $sbindir" test -x "$dest$sbindir/skavreld"
check "manual page" test -f "$dest$mandir/man8/skavreld.8"
check "$prefix/bin/smartd -> $smartd" test "$(readlink "$dest$prefix/bin/smartd")" = "$smartd"
check "$prefix/etc -> $confdir" test "$(readlink "$dest$prefix/etc")" = "$confdir"
check "$prefix/var/lib/skavreld -> $statedir" test "$(readlink "$dest$prefix/var/lib/skavreld")" = "$statedir"
check "status command in $sbindir" test -x "$dest$sbindir/skavreld-status"
check "status manual page" test -f "$dest$mandir/man8/skavreld-status.8"
check "example alert rules" test -f "$dest$docdir/examples/skavreld.rules.yml"
check "example dashboard" test -f "$dest$docdir/examples/skavreld-dashboard.json"
check "$prefix/var/lib/prometheus/node-exporter -> $textfiledir" \
    test "$(readlink "$dest$prefix/var/lib/prometheus/node-exporter")" = "$textfiledir"
check "node_exporter's directory left to node_exporter" test ! -e "$dest$textfiledir"
check "$confdir made" test -d "$dest$confdir"
check "$statedir made" test -d "$dest$statedir"
check "no quelmon shipped" test ! -e "$dest$prefix/bin/quelmon"
check "unit runs the daemon in the foreground with the prefix" \
    grep -qx "ExecStart=$sbindir/skavreld -f -p $prefix \${SKAVRELD_ADDRESS}" "$dest$unitdir/skavreld.service"
check "udev rule" test -f "$dest$udevdir/60-skavreld.rules"
check "smartmontools drop-in" test -f "$dest$unitdir/smartmontools.service.d/skavreld.conf"
# A second install over the first replaces the links.
check "installing twice" sh -c "DESTDIR='$dest' cmake --install '$build' >/dev/null 2>&1"
exit $failed
