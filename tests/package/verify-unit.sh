#!/bin/sh
# systemd-analyze verify on the service unit as built, with its ExecStart
# pointing to the binary just built and its manual page findable; any
# message fails.
# usage: verify-unit.sh UNIT BINARY MANPAGE INSTALLED_BINARY_PATH
set -u
unit=$1 binary=$2 page=$3 installed=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
grep -q "^ExecStart=$installed " "$unit" || { echo "verify-unit: ExecStart does not run $installed"; exit 1; }
sed "s|^ExecStart=$installed |ExecStart=$binary |" "$unit" >"$dir/skavreld.service"
mkdir -p "$dir/man/man8"
cp "$page" "$dir/man/man8/skavreld.8"
out=$(cd "$dir" && MANPATH="$dir/man" systemd-analyze verify "$dir/skavreld.service" 2>&1)
rc=$?
if [ $rc != 0 ] || [ -n "$out" ]; then
    echo "$out"
    echo "verify-unit: systemd-analyze verify failed (status $rc)"
    exit 1
fi
echo "verify-unit: systemd-analyze verify: clean"
