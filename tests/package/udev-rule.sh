#!/bin/sh
# The udev rules that ask for a probe when a disk comes, goes or changes its
# capacity: their syntax, and which events their match keys take, on a table
# of devices (udev's patterns are shell patterns with | between
# alternatives; Debian 12's udev has no `udevadm verify`, and `udevadm test`
# needs the device in /sys).
# The unit must turn the reload the rule asks for into SIGHUP: without
# ExecReload, try-reload-or-restart restarts it, and a burst of events would
# run into the start limit.
# usage: udev-rule.sh RULES_FILE BUILT_UNIT
set -u
rules=$1 unit=$2
failed=0
fail() { echo "FAIL: $*"; failed=1; }

rules_text=$(grep -v -e '^#' -e '^[[:space:]]*$' "$rules")
[ -n "$rules_text" ] || { echo "FAIL: no rule line"; exit 1; }

value() {  # value KEY OP: the value of the field in $rule, or nothing
    printf '%s\n' "$rule" | awk -v want="$1$2\"" '{
        n = split($0, f, /", /)
        for (i = 1; i <= n; i++) {
            sub(/"$/, "", f[i])
            if (index(f[i], want) == 1) print substr(f[i], length(want) + 1)
        }
    }'
}
check_rule() {  # the syntax and the fields every line has, of $rule
    # Every field is KEY op "value", fields apart by ", ".
    rest=$rule
    while [ -n "$rest" ]; do
        field=${rest%%\", *}
        [ "$field" = "$rest" ] && field=${rest%\"} || true
        printf '%s"\n' "$field" | grep -Eq '^([A-Z]+(\{[A-Za-z_]+\})?)(==|!=|\+=|=)"[^"]*"$' ||
            fail "field not of the form KEY op \"value\": $field\""
        case $rest in *'", '*) rest=${rest#*\", } ;; *) rest= ;; esac
    done
    for key in 'ACTION ==' 'SUBSYSTEM ==' 'ENV{DEVTYPE} ==' 'KERNEL ==' 'KERNEL !=' 'RUN +='; do
        set -- $key
        [ -n "$(value "$1" "$2")" ] || fail "no $1$2 field"
    done
    [ "$(value RUN '+=')" = "/bin/systemctl --no-block try-reload-or-restart skavreld.service" ] ||
        fail "RUN is not a non-blocking try-reload-or-restart of skavreld.service: $(value RUN '+=')"
}
while IFS= read -r rule; do
    check_rule
done <<EOF_RULES
$rules_text
EOF_RULES
grep -qx 'ExecReload=/bin/kill -HUP \$MAINPID' "$unit" || fail "the unit has no ExecReload sending SIGHUP"

pattern_ok() { printf '%s' "$1" | grep -Eq '^[][A-Za-z0-9_*?|-]+$'; }
matches() {  # matches VALUE PATTERN
    pattern_ok "$2" || { fail "unexpected characters in pattern $2"; return 1; }
    eval "case \$1 in $2) return 0 ;; esac"
    return 1
}
# An event without RESIZE has "-" there; a line without the key takes any.
takes_one() {  # takes_one ACTION SUBSYSTEM DEVTYPE KERNEL RESIZE, by $rule
    rule_resize=$(value 'ENV{RESIZE}' ==)
    matches "$1" "$(value ACTION ==)" && matches "$2" "$(value SUBSYSTEM ==)" &&
        matches "$3" "$(value 'ENV{DEVTYPE}' ==)" && matches "$4" "$(value KERNEL ==)" &&
        ! matches "$4" "$(value KERNEL '!=')" && { [ -z "$rule_resize" ] || matches "$5" "$rule_resize"; }
}
takes() {  # takes ACTION SUBSYSTEM DEVTYPE KERNEL RESIZE: some line does
    while IFS= read -r rule; do
        takes_one "$@" && return 0
    done <<EOF_RULES
$rules_text
EOF_RULES
    return 1
}

# action subsystem devtype kernel-name resize expected
while read -r action subsystem devtype name resize want; do
    if takes "$action" "$subsystem" "$devtype" "$name" "$resize"; then got=yes; else got=no; fi
    [ "$got" = "$want" ] || fail "$action $subsystem $devtype $name RESIZE=$resize: taken=$got, want $want"
done <<'TABLE'
add block disk sda - yes
remove block disk sdc - yes
add block disk sdaa - yes
add block disk hda - yes
add block disk nvme0n1 - yes
remove block disk nvme10n12 - yes
change block disk sda - no
bind block disk sda - no
online block disk sda - no
add block partition sda1 - no
remove block partition sdb2 - no
add block partition nvme0n1p1 - no
add block partition hda1 - no
add block disk nvme1c1n1 - no
add nvme none nvme0 - no
add scsi scsi_device 0:0:0:0 - no
add scsi_generic none sg0 - no
add block disk loop0 - no
add block disk dm-0 - no
add block disk md0 - no
add block disk md127 - no
add block disk zram0 - no
add block disk sr0 - no
add block disk vda - no
add block disk nbd0 - no
add block disk mmcblk0 - no
change block disk sda 1 yes
change block disk nvme0n1 1 yes
change block disk sda 0 no
change block partition sda1 1 no
change block disk loop0 1 no
change block disk nvme1c1n1 1 no
add block disk sda 1 yes
TABLE

[ $failed = 0 ] && echo "udev-rule: syntax, match table and unit reload: ok"
exit $failed
