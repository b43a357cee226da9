# Helpers shared by the guest scenario scripts (busybox sh).
#
# Results go to the second serial port, away from kernel messages, as
# sections: "@@@ begin NAME", the lines, "@@@ end NAME".

results=/dev/ttyS1
current_section=""

section() {
    current_section=$1
    echo "@@@ begin $1" >$results
    exec 3>&1 1>$results
}

endsection() {
    exec 1>&3 3>&-
    echo "@@@ end $current_section" >$results
}

# One result as a section of its own: emit NAME COMMAND [ARGS...]
emit() {
    name=$1
    shift
    section "$name"
    "$@" 2>&1
    endsection
}

# Loads a module and what it needs, in order; the parameters go to the named
# module only.
load_mod() {
    name=$1
    shift
    for ko in $(cat /lib/skv/mod/$name.deps); do
        m=${ko%.ko}
        m=$(echo "$m" | tr - _)
        [ -d /sys/module/$m ] && [ "$m" != "$name" ] && continue
        if [ "$m" = "$name" ]; then
            insmod /lib/skv/mod/$ko "$@" || echo "skv: insmod $ko $* failed"
        else
            insmod /lib/skv/mod/$ko || echo "skv: insmod $ko failed"
        fi
    done
}

# trim TEXT: without leading and trailing blanks.
trim() {
    echo "$1" | sed 's/^ *//; s/ *$//'
}

# find_dev CLASS_DIR MODEL [TIMEOUT]: the name (sdb, sg3, ...) of the device
# under CLASS_DIR (/sys/block or /sys/class/scsi_generic) whose SCSI model
# text is MODEL, waiting up to TIMEOUT seconds for it to appear.
find_dev() {
    dir=$1
    want=$(trim "$2")
    limit=${3:-30}
    i=0
    while [ $i -lt $((limit * 10)) ]; do
        for d in "$dir"/*; do
            [ -f "$d/device/model" ] || continue
            if [ "$(trim "$(cat "$d/device/model")")" = "$want" ] && [ -f "$d/dev" ]; then
                basename "$d"
                return 0
            fi
        done
        usleep 100000
        i=$((i + 1))
    done
    echo "skv: no device with model '$want' under $dir" >&2
    return 1
}

# node_for NODE TYPE SYSDIR: creates device node NODE (type b or c) with the
# numbers of the kernel device at SYSDIR.
node_for() {
    nums=$(cat "$3/dev")
    mknod -m 0660 "$1" "$2" "${nums%%:*}" "${nums##*:}"
}

# disk_node NODE MODEL: block node NODE for the SCSI disk with this model.
disk_node() {
    d=$(find_dev /sys/block "$2") || return 1
    node_for "$1" b /sys/block/$d
    echo "$1 $d" >>/tmp/skv-nodes
    echo "skv: $1 = $d ($2)"
}

# sg_node NODE MODEL: NODE gets the numbers of the generic SCSI device of the
# unit with this model (a unit with no disk driver attached).
sg_node() {
    d=$(find_dev /sys/class/scsi_generic "$2") || return 1
    node_for "$1" c /sys/class/scsi_generic/$d
    echo "$1 $d" >>/tmp/skv-nodes
    echo "skv: $1 = $d ($2)"
}

# wait_until SECONDS COMMAND...: runs COMMAND every tenth of a second until it
# succeeds; fails after SECONDS.
wait_until() {
    limit=$1
    shift
    i=0
    while ! "$@"; do
        i=$((i + 1))
        [ $i -ge $((limit * 10)) ] && return 1
        usleep 100000
    done
    return 0
}

# kname NODE: the kernel's name (sdb, sg2) behind a node made by disk_node.
kname() {
    awk -v n="$1" '$1 == n { print $2 }' /tmp/skv-nodes
}

# find_proc TITLE: the process ids whose first argument string starts with
# TITLE (a process title overwrites it), one a line.
find_proc() {
    for p in /proc/[0-9]*; do
        c=$(tr '\0' '\n' <$p/cmdline 2>/dev/null | head -n 1)
        case "$c" in
        "$1"*) echo "${p#/proc/}" ;;
        esac
    done
}

# has_proc TITLE: some process's title starts with TITLE.
has_proc() {
    [ -n "$(find_proc "$1")" ]
}

# sectors_read KNAME: sectors read from the block device so far.
sectors_read() {
    awk '{ print $3 }' /sys/block/$1/stat
}

# at_least KNAME N: at least N sectors have been read from it.
at_least() {
    [ "$(sectors_read $1)" -ge $2 ]
}

# uptime_s: seconds since boot, with hundredths.
uptime_s() {
    cut -d' ' -f1 /proc/uptime
}

# nvme_ctrl_node NODE SERIAL: character node NODE for the NVMe controller
# with this serial number. The kernel numbers controllers in the order their
# probes finish, so the name it gives one says nothing.
nvme_ctrl_node() {
    want=$(trim "$2")
    i=0
    while [ $i -lt 300 ]; do
        for d in /sys/class/nvme/nvme*; do
            [ -f "$d/serial" ] && [ -f "$d/dev" ] || continue
            if [ "$(trim "$(cat "$d/serial")")" = "$want" ]; then
                node_for "$1" c "$d"
                echo "$1 $(basename "$d")" >>/tmp/skv-nodes
                echo "skv: $1 = $(basename "$d") ($want)"
                return 0
            fi
        done
        usleep 100000
        i=$((i + 1))
    done
    echo "skv: no NVMe controller with serial '$want'" >&2
    return 1
}

# nvme_ns_node NODE SERIAL NSID: block node NODE for namespace NSID of the
# NVMe controller with this serial number. A namespace's block device hangs
# under its controller, or under its subsystem with native multipath; both
# show the serial number.
nvme_ns_node() {
    want=$(trim "$2")
    i=0
    while [ $i -lt 300 ]; do
        for d in /sys/block/nvme*; do
            case "${d##*/}" in nvme*c*) continue ;; esac
            [ -f "$d/nsid" ] && [ -f "$d/device/serial" ] && [ -f "$d/dev" ] || continue
            if [ "$(trim "$(cat "$d/device/serial")")" = "$want" ] && [ "$(cat "$d/nsid")" = "$3" ]; then
                node_for "$1" b "$d"
                echo "$1 ${d##*/}" >>/tmp/skv-nodes
                echo "skv: $1 = ${d##*/} ($want namespace $3)"
                return 0
            fi
        done
        usleep 100000
        i=$((i + 1))
    done
    echo "skv: no namespace $3 on the NVMe controller with serial '$want'" >&2
    return 1
}
