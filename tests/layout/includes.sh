#!/bin/sh
# The floors of src/, from the ground up: each folder includes headers only
# of its own folder and of folders on lower floors. `status` stands beside
# `daemon`: neither uses the other. Prints every include that reaches up or
# across, and any folder that has no floor yet; fails if there is one.
#   includes.sh SRC_DIR
set -eu
src=${1:?usage: includes.sh SRC_DIR}

floor() {
    case "$1" in
    util) echo 0 ;;
    gobject) echo 1 ;;
    transport) echo 2 ;;
    disk) echo 3 ;;
    discovery | state) echo 4 ;;
    report) echo 5 ;;
    verify) echo 6 ;;
    daemon | status) echo 7 ;;
    *) echo "" ;;
    esac
}

bad=0
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    own=$(floor "$folder")
    if [ -z "$own" ]; then
        echo "src/$folder/ has no floor: give it one in tests/layout/includes.sh"
        bad=1
        continue
    fi
    # Every quoted include of a header under src/, with its file and line.
    for file in "$dir"*; do
        [ -f "$file" ] || continue
        grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]*/' "$file" | while IFS= read -r hit; do
            line=${hit%%:*}
            target=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"/]*\)\/.*/\1/')
            [ "$target" = "$folder" ] && continue
            theirs=$(floor "$target")
            if [ -z "$theirs" ] || [ "$theirs" -ge "$own" ]; then
                echo "src/$folder/$(basename "$file"):$line includes $target/, which is not below $folder/"
            fi
        done
    done
done >"${TMPDIR:-/tmp}/includes.$$"
if [ -s "${TMPDIR:-/tmp}/includes.$$" ]; then
    cat "${TMPDIR:-/tmp}/includes.$$"
    bad=1
fi
rm -f "${TMPDIR:-/tmp}/includes.$$"
[ "$bad" = 0 ] && echo "every include in $src reaches down"
exit "$bad"
