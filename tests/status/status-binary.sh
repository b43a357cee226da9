#!/bin/sh
# The real skavreld-status on a fixture host: every disk shown, exit 0; no
# state at all; an inventory that is not one; a wrong command line.
# usage: status-binary.sh SKAVRELD_STATUS FIXTURE_HOST
set -u
status=$1 fixture=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
check() {  # check WHAT TEST...
    what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}
"$fixture" "$tmp/host" || exit 1
"$status" -p "$tmp/host" >"$tmp/out" 2>"$tmp/err"
rc=$?
cat "$tmp/out" "$tmp/err"
check "exit 0 on a readable state" test "$rc" -eq 0
check "nothing on standard error" test ! -s "$tmp/err"
check "sda, running, 30%" grep -q "^  this pass: 30.0%" "$tmp/out"
check "sda's verifier running" grep -q "^  verifier: running (pid $$)" "$tmp/out"
check "sdb's verifier ended" grep -q "^  verifier: not running (pid [0-9]* has ended)" "$tmp/out"
check "sdb's warning waits for the mail system" \
    grep -q "^  warning not mailed yet: pass completed; 2 failed attempts, next " "$tmp/out"
check "sdb's last pass" grep -q "^  last completed pass: .*, 12 unreadable blocks (2 passes completed)" "$tmp/out"
check "the unit behind the controller" grep -qx "/dev/twa0 -d 3ware,5: UNIT FIVE, serial TWA0005, 931.5 Gb" "$tmp/out"

"$status" -p "$tmp/none" >"$tmp/out" 2>&1
rc=$?
check "no state: exit 0" test "$rc" -eq 0
check "no state: says so" grep -qx "no disk has been verified yet (nothing in $tmp/none/var/lib/skavreld)" "$tmp/out"

printf 'not an inventory\n' >"$tmp/host/var/lib/skavreld/inventory"
"$status" -p "$tmp/host" >"$tmp/out" 2>"$tmp/err"
rc=$?
check "damaged inventory: exit 1" test "$rc" -eq 1
check "damaged inventory: says which file" \
    grep -qx "skavreld-status: $tmp/host/var/lib/skavreld/inventory is not an inventory written by skavreld" "$tmp/err"

"$status" -x >/dev/null 2>&1
check "wrong option: exit 2" test "$?" -eq 2
exit $failed
