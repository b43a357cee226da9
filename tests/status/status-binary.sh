#!/bin/sh
# The real skavreld-status on a fixture host: every disk shown, exit 0, as
# text and as JSON (through python's strict parser and jq); one disk; an
# unknown one; no state at all; an inventory that is not one; a wrong
# command line; the default prefix, which is the one the installed service
# gives the daemon.
# usage: status-binary.sh SKAVRELD_STATUS FIXTURE_HOST SKAVRELD_PREFIX
set -u
status=$1 fixture=$2 prefix=$3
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

cp "$tmp/out" "$tmp/all"

# --json: valid UTF-8 JSON whatever the disks' strings hold (sdb's serial has
# a quote, a backslash and a line feed, its model an invalid byte, its
# firmware control bytes, DEL, a broken sequence and a surrogate).
"$status" -p "$tmp/host" --json >"$tmp/json" 2>"$tmp/err"
rc=$?
check "--json: exit 0" test "$rc" -eq 0
check "--json: nothing on standard error" test ! -s "$tmp/err"
json_valid() { python3 -m json.tool "$1" >/dev/null; }
check "--json: python's strict parser takes it" json_valid "$tmp/json"
check "--json: one object, three disks" test "$(jq '.disks | length' "$tmp/json")" = 3
jq_is() {  # jq_is FILTER EXPECTED_JSON
    test "$(jq -c "$1" "$tmp/json")" = "$2"
}
check "--json: sdb's serial as it is" jq_is '.disks[1].serial' '"Z\"1\\2\n3"'
check "--json: sdb's model, invalid byte replaced" jq_is '.disks[1].model | explode' '[83,84,65533,32,52,48,48,48]'
check "--json: sdb's firmware, controls escaped, invalid bytes replaced" \
    test "$(jq -c '.disks[1].firmware | explode' "$tmp/json")" = '[48,9,1,27,91,55,127,65533,40,65533,65533,65533]'
check "--json: sda's verifier running" jq_is '.disks[0].verifier | [.state, .pid]' "[\"running\",$$]"
check "--json: sdb's passes" jq_is '.disks[1] | [.pass.unreadable_blocks, .pass.skipped_blocks, .last_pass.unreadable_blocks, .passes_completed]' '[3,8,12,2]'
check "--json: the unit not verified" jq_is '.disks[2] | [.device, .state, .verifier]' '["/dev/twa0 -d 3ware,5","not_verified",null]'

# One disk, by its device with or without /dev/.
"$status" -p "$tmp/host" sdb >"$tmp/out" 2>"$tmp/err"
rc=$?
check "DEVICE: exit 0" test "$rc" -eq 0
sed -n '/^\/dev\/sdb: /,/^$/p' "$tmp/all" | sed '/^$/d' >"$tmp/sdb"
check "DEVICE: sdb's lines as in the whole listing" cmp -s "$tmp/out" "$tmp/sdb"
"$status" -p "$tmp/host" --json /dev/sdb >"$tmp/json" 2>"$tmp/err"
check "DEVICE --json: sdb alone" jq_is '[.disks[].device]' '["/dev/sdb"]'
"$status" -p "$tmp/host" --json sdx >"$tmp/out" 2>"$tmp/err"
rc=$?
check "unknown DEVICE: exit 1" test "$rc" -eq 1
check "unknown DEVICE: nothing on standard output" test ! -s "$tmp/out"
check "unknown DEVICE: says so" grep -qx "skavreld-status: no disk sdx in $tmp/host/var/lib/skavreld/inventory" "$tmp/err"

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

"$status" -p "$tmp/host" --json >"$tmp/out" 2>"$tmp/err"
rc=$?
check "damaged inventory --json: exit 1, nothing on standard output" test "$rc" -eq 1 -a ! -s "$tmp/out"

"$status" -x >/dev/null 2>&1
check "wrong option: exit 2" test "$?" -eq 2
"$status" sda sdb >/dev/null 2>&1
check "two devices: exit 2" test "$?" -eq 2

"$status" -h >"$tmp/out" 2>&1
check "-h: exit 0" test "$?" -eq 0
check "-h: the default is the service's prefix" \
    grep -qx "	prefix is the daemon's, default $prefix (the installed service's)" "$tmp/out"
exit $failed
