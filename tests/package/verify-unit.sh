#!/bin/sh
# systemd-analyze verify on the service unit as built, with its ExecStart
# pointing to the binary just built and its manual page findable; any
# message fails. Then what verify cannot see: no setting that narrows the
# device policy on any systemd the package installs on, and restart
# settings under which a start failing every time reaches the start limit
# while starts that wait out the lock never do.
# usage: verify-unit.sh UNIT BINARY MANPAGE INSTALLED_BINARY_PATH INSTANCE_HEADER
set -u
unit=$1 binary=$2 page=$3 installed=$4 header=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "verify-unit: $*"; failed=1; }
grep -q "^ExecStart=$installed " "$unit" || { echo "verify-unit: ExecStart does not run $installed"; exit 1; }
sed "s|^ExecStart=$installed |ExecStart=$binary |" "$unit" >"$dir/skavreld.service"
mkdir -p "$dir/man/man8"
cp "$page" "$dir/man/man8/skavreld.8"
out=$(cd "$dir" && MANPATH="$dir/man" systemd-analyze verify "$dir/skavreld.service" 2>&1)
rc=$?
if [ $rc != 0 ] || [ -n "$out" ]; then
    echo "$out"
    fail "systemd-analyze verify failed (status $rc)"
else
    echo "verify-unit: systemd-analyze verify: clean"
fi

# The verifiers and smartd open the disks, so every device stays allowed.
# Before systemd 252, ProtectClock=yes implies DeviceAllow=char-rtc r, and
# any DeviceAllow= closes the default policy to the devices listed.
closing=$(grep -Ei '^(ProtectClock|PrivateDevices)=[[:space:]]*(yes|true|on|1)[[:space:]]*$|^DevicePolicy=[[:space:]]*(strict|closed)|^(DeviceAllow|RootImage|MountImages)=' "$unit")
[ -z "$closing" ] || fail "narrows the device policy: $closing"

# value KEY: the last value the unit gives KEY (a plain number of seconds here).
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
burst=$(value StartLimitBurst)
interval=$(value StartLimitIntervalSec)
restart_sec=$(value RestartSec)
wait=$(sed -n 's/^Environment=SKAVRELD_LOCK_WAIT=//p' "$unit" | tail -n 1)
busy=$(sed -n 's/.*kLockBusyStatus = \([0-9]*\);.*/\1/p' "$header")
for v in "burst=$burst" "interval=$interval" "restart_sec=$restart_sec" "wait=$wait" "busy=$busy"; do
    case ${v#*=} in
        '' | *[!0-9]*) fail "${v%%=*} is not a plain number: '${v#*=}'" ;;
    esac
done
if [ $failed = 0 ]; then
    # Starts that fail at once come RestartSec apart: the start after the
    # burst must fall inside the interval, with room for the starts' own time.
    [ $((burst * restart_sec * 3 / 2)) -le "$interval" ] ||
        fail "StartLimitBurst=$burst starts $restart_sec s apart do not reach StartLimitIntervalSec=$interval"
    # Starts that wait out the lock come wait + RestartSec apart: never.
    [ $((burst * (restart_sec + wait))) -gt "$interval" ] ||
        fail "starts that wait $wait s for the lock would reach the start limit"
    grep -qx 'Restart=on-abnormal' "$unit" || fail "Restart= is not on-abnormal"
    value RestartForceExitStatus | tr ' ' '\n' | grep -qx "$busy" ||
        fail "exit status $busy (the lock still held after the wait) is not restarted"
fi
[ $failed = 0 ] && echo "verify-unit: device policy, start limit and restart settings: as needed"
exit $failed
